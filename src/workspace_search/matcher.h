// The text matcher of find-in-files: a query and its options compiled once,
// the scan of one text into hit records, and which editor buffers stand in
// for files on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workspace_search/records.h"
#include "workspace_search/regex.h"
#include "workspace_search/required_literal.h"

namespace qv {

inline constexpr std::uint64_t kMaxSearchResults = 100000;
inline constexpr std::uint64_t kMaxContextLines = 5;
inline constexpr std::uint64_t kMinSearchFileSize = 1024;
inline constexpr std::uint64_t kMaxSearchFileSize = 52428800;

// The bounds the engines apply to the stored option values.
std::uint64_t effective_result_limit(const WorkspaceSearchOptions& options);
std::size_t effective_context_lines(const WorkspaceSearchOptions& options);
std::uint64_t effective_max_file_size(const WorkspaceSearchOptions& options);

struct SearchMatcher {
  search::Regex regex;
  // Held by every match: where it is missing, the regex is not run.
  std::optional<search::RequiredLiteral> literal;
};

// When a matcher's pattern gets its machine code: at once, or when the
// caller asks its regex for it (`add_machine_code`), which lets a search
// compile it while its walk starts; until then the pattern is interpreted.
enum class MachineCode { Now, Later };

// Throws the validation AppError: "Digite um termo para pesquisar." for an
// empty query, "Regex invalida: ..." for a pattern that does not compile or
// that uses look-around or back-references.
SearchMatcher build_search_matcher(std::string_view query, const WorkspaceSearchOptions& options,
                                   MachineCode machine_code = MachineCode::Now);
void validate_search_query(std::string_view query, const WorkspaceSearchOptions& options);

// Appends the text's hits to `pending` while stats.matches stays below the
// result limit, counting each in stats.matches. `path` may hold bytes that
// are not UTF-8: the hits show it as text, with those replaced.
void collect_text_matches(std::string_view path, std::string_view relative_path, std::string_view text,
                          WorkspaceEntrySource source, const SearchMatcher& matcher,
                          const WorkspaceSearchOptions& options, WorkspaceSearchStats& stats,
                          std::vector<WorkspaceSearchMatch>& pending);

// The same for a text already known to be valid UTF-8.
void collect_valid_text_matches(std::string_view path, std::string_view relative_path, std::string_view text,
                                WorkspaceEntrySource source, const SearchMatcher& matcher,
                                const WorkspaceSearchOptions& options, WorkspaceSearchStats& stats,
                                std::vector<WorkspaceSearchMatch>& pending);

// A fresh matcher and fresh counters over one text.
std::vector<WorkspaceSearchMatch> search_text_matches(std::string_view path, std::string_view relative_path,
                                                      std::string_view text, WorkspaceEntrySource source,
                                                      std::string_view query, const WorkspaceSearchOptions& options);

// Offsets 0 and just after every "\n".
std::vector<std::size_t> build_line_table(std::string_view text);
// 1-based line and column (in Unicode scalar values) of a byte offset.
std::pair<std::uint32_t, std::uint32_t> line_and_column(std::string_view text, const std::vector<std::size_t>& line_table,
                                                        std::size_t offset);

// The path as text (invalid bytes as U+FFFD) without a leading "\\?\".
std::string strip_verbatim_prefix(const std::filesystem::path& path);
std::string path_text(std::string_view bytes);

// The canonical form of a buffer's path (as sent when it cannot be
// resolved) when it lies under the canonical root; nothing otherwise.
std::optional<std::filesystem::path> buffer_path_in_root(const std::filesystem::path& canonical_root,
                                                         std::string_view buffer_path);

}  // namespace qv
