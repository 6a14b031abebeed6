// PHP's own lint ("php -l") on the document's text as the editor holds it,
// locally or over SSH, turned into at most one diagnostic and cached for a
// short while per workspace, path and content.
#include <charconv>
#include <thread>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "lsp/manager.h"
#include "lsp/paths.h"
#include "lsp/process_io.h"
#include "lsp/tools.h"
#include "process_supervisor/registry.h"
#include "process_supervisor/supervisor.h"
#include "text/ascii.h"
#include "text/digest.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "text/utf8_cut.h"
#include "place/handle.h"
#include "place/place.h"
#include "workspace_trust/lease.h"
#include "runtime/named_thread.h"
#include "runtime/process.h"

namespace qv {
namespace {

constexpr std::size_t kMaxPhpLintMessageBytes = 8192;

// The lines of a text: split at LF, a CR before it dropped, no empty last
// line for a final LF.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_marker_line(std::string_view line) {
  const std::string_view trimmed = text::trim_white_space(line);
  return trimmed.size() >= kPhpLintExitMarker.size() && trimmed.starts_with(kPhpLintExitMarker);
}

bool contains_ascii_lower(std::string_view haystack, std::string_view needle) {
  return text::ascii_lower(haystack).find(needle) != std::string::npos;
}

// What the exchange with PHP gave: both streams, or that the limit passed.
struct LintOutput {
  std::string out;
  std::string err;
  // The input's failure when both streams were read to their end: whether
  // it ends the exchange depends on what the output says.
  std::exception_ptr input_failure;
};

LintOutput run_php_lint_io(DevProcessHandle& process, const std::string& content) {
  std::exception_ptr error_failure;
  std::string err;
  InputFeeder writer(
      "php-lint-input", content,
      [&](std::string_view bytes) {
        process.stdin_writer->write_all(bytes);
        return true;
      },
      [&] {
        process.stdin_writer->close();
        process.stdin_writer.reset();
      });
  NamedThread error_reader("php-lint-stderr", [&] {
    try {
      if (process.stderr_reader) err = read_up_to(*process.stderr_reader, kPhpLintReadBytes);
    } catch (...) {
      error_failure = std::current_exception();
    }
  });
  std::exception_ptr out_failure;
  std::string out;
  try {
    out = read_up_to(*process.stdout_reader, kPhpLintReadBytes);
  } catch (...) {
    out_failure = std::current_exception();
  }
  writer.join();
  const std::exception_ptr write_failure = writer.failure();
  error_reader.join();
  if (out_failure || error_failure) {
    for (const std::exception_ptr& failure : {write_failure, out_failure, error_failure}) {
      if (failure) std::rethrow_exception(failure);
    }
  }
  return LintOutput{std::move(out), std::move(err), write_failure};
}

AppError lint_io_error(const std::exception& failure) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) return app_error_from_io(system->code());
  return internal_error(failure);
}

std::int32_t local_exit_code(DevProcessHandle& process) {
  if (!process.exit) throw validation_error("O lint PHP local terminou sem informar o exit code.");
  std::optional<DevProcessExit> exit = process.exit->wait_for(kPhpLintExitWait.get());
  if (!exit) {
    if (process.exit->sender_dropped()) throw validation_error("O lint PHP local perdeu o status de encerramento.");
    throw validation_error("O lint PHP local não confirmou o encerramento.");
  }
  if (exit->error) throw validation_error("O lint PHP local falhou ao encerrar: " + *exit->error);
  if (!exit->code) throw validation_error("O lint PHP local terminou sem um exit code válido.");
  return *exit->code;
}

}  // namespace

std::string php_lint_cache_key(std::string_view workspace_id, std::string_view path, std::string_view content) {
  std::string bytes;
  bytes.reserve(workspace_id.size() + path.size() + content.size() + 2);
  bytes.append(workspace_id);
  bytes.push_back('\0');
  bytes.append(path);
  bytes.push_back('\0');
  bytes.append(content);
  return text::sha256_hex(bytes);
}

std::optional<std::vector<LspDiagnostic>> lookup_php_lint_cache(PhpLintCache& cache, const std::string& key,
                                                                std::chrono::steady_clock::time_point now) {
  const auto entry = cache.entries.find(key);
  if (entry == cache.entries.end()) return std::nullopt;
  const auto age = now > entry->second.stored_at ? now - entry->second.stored_at : std::chrono::nanoseconds(0);
  std::erase(cache.order, key);
  if (age > kPhpLintCacheLifetime) {
    cache.entries.erase(entry);
    return std::nullopt;
  }
  cache.order.push_back(key);
  return entry->second.records;
}

void store_php_lint_cache(PhpLintCache& cache, const std::string& key, std::vector<LspDiagnostic> records,
                          std::chrono::steady_clock::time_point now) {
  std::erase(cache.order, key);
  while (cache.entries.size() >= kPhpLintCacheEntries) {
    if (cache.order.empty()) {
      cache.entries.clear();
      break;
    }
    cache.entries.erase(cache.order.front());
    cache.order.pop_front();
  }
  cache.entries[key] = PhpLintCacheEntry{std::move(records), now};
  cache.order.push_back(key);
}

std::optional<std::int32_t> find_php_lint_exit_code(std::string_view output) {
  const std::vector<std::string_view> lines = text_lines(output);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!is_marker_line(*it)) continue;
    std::string_view value = text::trim_white_space(text::trim_white_space(*it).substr(kPhpLintExitMarker.size()));
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    std::int32_t code = 0;
    if (value.empty() || value.front() == '+') return std::nullopt;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), code);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return code;
  }
  return std::nullopt;
}

std::string strip_php_lint_markers(std::string_view output) {
  std::string kept;
  bool first = true;
  for (std::string_view line : text_lines(output)) {
    if (is_marker_line(line)) continue;
    if (!first) kept.push_back('\n');
    first = false;
    kept.append(line);
  }
  return kept;
}

std::optional<std::uint32_t> php_error_line_number(std::string_view line) {
  constexpr std::string_view kOnLine = " on line ";
  const std::size_t at = line.rfind(kOnLine);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = text::trim_white_space(line.substr(at + kOnLine.size()));
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty() || value.front() == '+' || value.front() == '-') return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size() || number == 0) return std::nullopt;
  return number;
}

std::optional<std::pair<std::string, std::uint32_t>> find_php_syntax_error(std::string_view output) {
  for (std::string_view line : text_lines(output)) {
    const std::string_view trimmed = text::trim_white_space(line);
    if (trimmed.empty()) continue;
    if (!contains_ascii_lower(trimmed, "parse error") && !contains_ascii_lower(trimmed, "syntax error")) continue;
    if (const auto number = php_error_line_number(trimmed)) return std::pair{std::string(trimmed), *number};
  }
  return std::nullopt;
}

std::uint32_t adjust_php_error_line(std::string_view content, std::string_view message, std::uint32_t line) {
  if (line < 2) return line;
  if (!contains_ascii_lower(message, "unexpected") && !contains_ascii_lower(message, "expecting")) return line;
  const std::vector<std::string_view> lines = text_lines(content);
  if (lines.size() < line) return line;
  static constexpr std::string_view kStatementStarts[] = {
      "$",      "function ", "function(", "class ", "interface ", "trait ", "enum ",    "if ",     "if(",     "for ",
      "for(",   "foreach ",  "foreach(",  "while ", "while(",     "switch ", "switch(", "return ", "echo ",   "throw "};
  const std::string start = text::ascii_lower(text::trim_start_white_space(lines[line - 1]));
  bool statement = false;
  for (std::string_view prefix : kStatementStarts) statement = statement || start.starts_with(prefix);
  if (!statement) return line;
  for (std::uint32_t k = line - 1; k >= 1; --k) {
    const std::string_view previous = text::trim_white_space(lines[k - 1]);
    if (previous.empty()) continue;
    for (std::string_view comment : {"//", "#", "/*", "*"}) {
      if (previous.starts_with(comment)) return line;
    }
    if (previous.find('=') == std::string_view::npos) return line;
    const char last = previous.back();
    if (last == ',' || last == ':' || last == ';' || last == '{' || last == '}') return line;
    return k;
  }
  return line;
}

LspDiagnostic php_lint_diagnostic(const std::string& workspace_id, const std::string& path, std::string message,
                                  std::uint32_t line) {
  LspDiagnostic record;
  record.server_id = "php-lint";
  record.workspace_id = workspace_id;
  record.path = path;
  record.document_version = std::nullopt;
  record.stale = false;
  record.message = std::string(text::truncate_utf8(message, kMaxPhpLintMessageBytes));
  record.severity = 1;
  record.line = line;
  record.column = 1;
  record.end_line = line;
  record.end_column = 2;
  record.source = "php-lint";
  record.code = "syntax";
  std::string identity = "php-lint";
  identity.push_back('\0');
  identity += path;
  identity.push_back('\0');
  identity += std::to_string(line);
  identity.push_back('\0');
  identity += record.message;
  record.id = text::sha256_hex(identity);
  return record;
}

std::vector<LspDiagnostic> lint_php_document(LspManager& manager, const std::shared_ptr<WorkspaceTrustStore>& trust,
                                             const Place& descriptor, const std::string& path,
                                             const std::string& content) {
  PlaceHandle place = open_lsp_place(manager, trust, descriptor);
  const WorkspaceTrustLease& lease = place.lease();
  check_lsp_document_path(lease.identity.canonical_path, path);
  if (content.size() > kMaxLspDocumentBytes) throw file_too_large_error(content.size(), kMaxLspDocumentBytes);
  const std::string key = php_lint_cache_key(lease.workspace_id, path, content);
  std::optional<std::vector<LspDiagnostic>> result =
      manager.php_lint_cache.with([&](PhpLintCache& cache) { return lookup_php_lint_cache(cache, key, std::chrono::steady_clock::now()); });

  if (!result) {
    const bool remote = !place.place().is_local();
    PlaceCommand command;
    command.program = remote ? "sh" : "php";
    command.args = remote ? std::vector<std::string>{"-c", std::string(kPhpLintRemoteScript)}
                          : std::vector<std::string>{"-l"};
    if (!manager.supervisor) throw internal_error("supervisor de processos ausente");
    DevProcessHandle process = start_stdio_server_process(place, command, *manager.supervisor);

    LintOutput io;
    {
      TimeLimit deadline(process.cancel, kPhpLintWait.get(), CancelOn::TimerThread);
      std::optional<AppError> failure;
      try {
        io = run_php_lint_io(process, content);
        // A remote command that ended before it read all of its input (no
        // php on the remote PATH, say) refuses the rest of it; the exit
        // marker it wrote afterwards still tells what happened. Without that
        // marker the refused input ends the exchange.
        if (io.input_failure && !(remote && find_php_lint_exit_code(text::utf8_lossy(io.out)))) {
          std::rethrow_exception(io.input_failure);
        }
      } catch (const AppError& error) {
        failure = error;
      } catch (const std::exception& error) {
        failure = lint_io_error(error);
      }
      if (deadline.finish()) {
        process.cancel.cancel();
        manager.supervisor->stop_dev_process(process.id);
        manager.supervisor->forget_dev_process(process.id);
        throw validation_error("O diagnóstico PHP excedeu o limite de 5 segundos.");
      }
      if (failure) {
        manager.supervisor->stop_dev_process(process.id);
        manager.supervisor->forget_dev_process(process.id);
        throw *failure;
      }
      manager.supervisor->forget_dev_process(process.id);
    }

    std::string output = text::utf8_lossy(io.out);
    output.push_back('\n');
    output += text::utf8_lossy(io.err);
    std::int32_t code = 0;
    if (remote) {
      const std::optional<std::int32_t> found = find_php_lint_exit_code(output);
      if (!found) throw validation_error("O lint PHP remoto terminou sem informar o exit code.");
      code = *found;
      output = strip_php_lint_markers(output);
    } else {
      code = local_exit_code(process);
    }

    std::vector<LspDiagnostic> records;
    if (code != 0) {
      const auto error = find_php_syntax_error(output);
      if (!error) throw validation_error("O PHP recusou o arquivo, mas não informou a linha do erro de sintaxe.");
      const std::uint32_t line = adjust_php_error_line(content, error->first, error->second);
      records.push_back(php_lint_diagnostic(lease.workspace_id, path, error->first, line));
    }
    manager.php_lint_cache.with(
        [&](PhpLintCache& cache) { store_php_lint_cache(cache, key, records, std::chrono::steady_clock::now()); });
    result = std::move(records);
  }
  place.check_trust();
  return std::move(*result);
}

}  // namespace qv
