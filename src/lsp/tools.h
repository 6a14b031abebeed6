// Two short-lived checks run where a workspace lives, each as a supervised
// process under the workspace's trust lease: whether a catalogue server's
// program can be found there, and the syntax errors PHP reports for a
// document's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_fwd.h"
#include "lsp/records.h"
#include "runtime/waits.h"

namespace qv {

class LspManager;
class WorkspaceTrustStore;
struct PhpLintCache;
struct Place;

inline constexpr NamedWait kLspProbeWait{"lsp.probe", std::chrono::seconds(6)};
inline constexpr std::size_t kLspProbeReadBytes = 8192;
inline constexpr std::size_t kLspProbeDetailBytes = 512;

struct LspProbeResult {
  std::string definition_id;
  bool available = false;
  std::optional<std::string> detail;
  std::optional<std::string> install_command;
};

// {"definitionId","available","detail","installCommand"}.
Json to_json(const LspProbeResult& result);

// The program's path from the lookup's output, or none when the output says
// the program is missing.
std::optional<std::string> lsp_probe_verdict(std::string_view output);
// The "sh -c" script that looks the program up.
std::string lsp_probe_script(std::string_view program);

LspProbeResult probe_lsp_server(LspManager& manager, const std::shared_ptr<WorkspaceTrustStore>& trust,
                                const Place& descriptor, std::string_view definition_id);

inline constexpr NamedWait kPhpLintWait{"lsp.php_lint", std::chrono::seconds(5)};
inline constexpr NamedWait kPhpLintExitWait{"lsp.php_lint_exit", std::chrono::seconds(1)};
inline constexpr std::chrono::seconds kPhpLintCacheLifetime{30};
inline constexpr std::size_t kPhpLintCacheEntries = 128;
inline constexpr std::size_t kPhpLintReadBytes = 65536;
inline constexpr std::string_view kPhpLintExitMarker = "__QUORVALENT_PHP_LINT_EXIT__=";
// Runs PHP's lint on standard input over SSH and tells its exit status on a
// marker line.
inline constexpr std::string_view kPhpLintRemoteScript =
    "php -l; code=$?; printf '\\n__QUORVALENT_PHP_LINT_EXIT__=%s\\n' \"$code\"; exit \"$code\"";

std::vector<LspDiagnostic> lint_php_document(LspManager& manager, const std::shared_ptr<WorkspaceTrustStore>& trust,
                                             const Place& descriptor, const std::string& path,
                                             const std::string& content);

std::string php_lint_cache_key(std::string_view workspace_id, std::string_view path, std::string_view content);
std::optional<std::vector<LspDiagnostic>> lookup_php_lint_cache(PhpLintCache& cache, const std::string& key,
                                                                std::chrono::steady_clock::time_point now);
void store_php_lint_cache(PhpLintCache& cache, const std::string& key, std::vector<LspDiagnostic> records,
                          std::chrono::steady_clock::time_point now);

std::optional<std::int32_t> find_php_lint_exit_code(std::string_view output);
std::string strip_php_lint_markers(std::string_view output);
// The first line naming a parse or syntax error with its line number.
std::optional<std::pair<std::string, std::uint32_t>> find_php_syntax_error(std::string_view output);
std::optional<std::uint32_t> php_error_line_number(std::string_view line);
// Moves a report of an unexpected token at the start of a statement back to
// the assignment before it that lacks its terminator.
std::uint32_t adjust_php_error_line(std::string_view content, std::string_view message, std::uint32_t line);
// The record made for PHP's error line at `line`.
LspDiagnostic php_lint_diagnostic(const std::string& workspace_id, const std::string& path, std::string message,
                                  std::uint32_t line);

}  // namespace qv
