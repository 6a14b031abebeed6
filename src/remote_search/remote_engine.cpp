#include "remote_search/remote_engine.h"

#include <fmt/format.h>

#include "place/place.h"
#include "place/process.h"
#include "text/unicode.h"
#include "workspace_search/glob.h"
#include "workspace_search/regex.h"

namespace qv {
namespace {

constexpr std::string_view kInvalidRootMessage = "A raiz remota precisa ser um caminho absoluto valido.";
constexpr std::string_view kOutsideRootMessage = "Resultado fora da raiz remota autorizada.";
constexpr auto kCacheEntryLifetime = std::chrono::seconds(301);

template <class F>
bool any_segment(std::string_view path, F&& test) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (test(segment)) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool is_dot_segment(std::string_view segment) { return segment == "." || segment == ".."; }

bool root_is_valid(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos &&
         !any_segment(path, is_dot_segment);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (haystack.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// Category and fixed texts of an engine failure, from what its standard
// error mentions; the text itself is only inspected, never passed on.
RemoteEngineVerdict failure_texts(std::string_view lowered_stderr, RemoteEngineOutcome outcome) {
  RemoteEngineVerdict verdict;
  verdict.outcome = outcome;
  if (contains_any(lowered_stderr, {"permission denied", "operation not permitted"})) {
    verdict.error_category = WorkspaceSearchErrorCategory::PermissionDenied;
    verdict.message = "Sem permissão para pesquisar em parte do workspace.";
    verdict.diagnostic = "O motor remoto informou acesso negado; paths e conteúdo foram omitidos.";
  } else if (contains_any(lowered_stderr, {"no such file", "not a directory"})) {
    verdict.error_category = WorkspaceSearchErrorCategory::RootNotFound;
    verdict.message = "A pasta do workspace não existe mais.";
    verdict.diagnostic = "O motor remoto informou caminho inexistente; o path foi omitido.";
  } else if (contains_any(lowered_stderr, {"quorvalent: rg not found", "rg: command not found", "rg: not found"})) {
    verdict.error_category = WorkspaceSearchErrorCategory::RgNotFound;
    verdict.message = "ripgrep não está disponível neste servidor.";
    verdict.diagnostic = "O shell remoto não encontrou ripgrep no PATH não interativo.";
  } else {
    verdict.error_category = WorkspaceSearchErrorCategory::Unknown;
    verdict.message = "A pesquisa remota não pôde ser concluída corretamente.";
    verdict.diagnostic = "O motor remoto retornou um diagnóstico não reconhecido; conteúdo sensível foi omitido.";
  }
  return verdict;
}

}  // namespace

std::string_view remote_search_engine_label(RemoteSearchEngine engine) {
  switch (engine) {
    case RemoteSearchEngine::Ripgrep:
      return "ripgrep remoto";
    case RemoteSearchEngine::GitGrep:
      return "git grep (somente arquivos rastreados)";
    case RemoteSearchEngine::FindGrep:
      return "find/grep remoto";
    case RemoteSearchEngine::Sftp:
      break;
  }
  return "SFTP progressivo";
}

std::string build_remote_engine_probe_line(std::string_view root) {
  return place_shell_line(
      root,
      fmt::format("if {} && \"$quorvalent_rg\" --version >/dev/null 2>&1; then printf rg; "
                  "elif command -v find >/dev/null 2>&1 && command -v grep >/dev/null 2>&1; then printf posix; "
                  "elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then printf git; else printf sftp; fi",
                  kRemoteRgProbeScript),
      PlaceCdFailure::SkipRestQuietly);
}

RemoteSearchEngine remote_engine_from_probe_output(std::string_view stdout_text) {
  const std::string_view answer = text::trim_white_space(stdout_text);
  if (answer == "rg") return RemoteSearchEngine::Ripgrep;
  if (answer == "git") return RemoteSearchEngine::GitGrep;
  if (answer == "posix") return RemoteSearchEngine::FindGrep;
  return RemoteSearchEngine::Sftp;
}

std::size_t RemoteEngineKeyHash::operator()(const RemoteEngineKey& key) const noexcept {
  const std::hash<std::string> text;
  return hash_mix(hash_mix(std::hash<WindowProfileKey>()(key.scope), text(key.session_id)), text(key.root));
}

RemoteEngineCache::RemoteEngineCache() : entries_("lock do cache de motores remotos envenenado") {}

std::optional<RemoteSearchEngine> RemoteEngineCache::lookup(const RemoteEngineKey& key, Clock::time_point now) {
  try {
    auto entries = entries_.lock();
    const auto found = entries->find(key);
    if (found == entries->end()) return std::nullopt;
    const Entry& entry = found->second;
    // A clock that went backwards cannot tell the age: the entry still counts.
    if (now < entry.stored_at) return entry.engine;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry.stored_at);
    if (age < kCacheEntryLifetime) return entry.engine;
    return std::nullopt;
  } catch (const LockPoisoned&) {
    return std::nullopt;
  }
}

void RemoteEngineCache::store(const RemoteEngineKey& key, RemoteSearchEngine engine, Clock::time_point at) {
  try {
    auto entries = entries_.lock();
    (*entries)[key] = Entry{engine, at};
  } catch (const LockPoisoned&) {
  }
}

std::optional<RemoteSearchEngine> cached_remote_engine(RemoteEngineCache& cache, const WindowProfileKey& scope,
                                                       std::string_view session_id, std::string_view root) {
  return cache.lookup(RemoteEngineKey{scope, std::string(session_id), std::string(root)},
                      RemoteEngineCache::Clock::now());
}

void remember_remote_engine(RemoteEngineCache& cache, const WindowProfileKey& scope, std::string_view session_id,
                            std::string_view root, RemoteSearchEngine engine) {
  cache.store(RemoteEngineKey{scope, std::string(session_id), std::string(root)}, engine,
              RemoteEngineCache::Clock::now());
}

void validate_remote_root(std::string_view path) {
  if (!root_is_valid(path)) throw validation_error(kInvalidRootMessage);
}

std::string normalize_remote_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out == "/") return out;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> normalize_remote_result_path(std::string_view root, std::string_view path) {
  if (!root_is_valid(root)) return std::nullopt;
  if (!path.empty() && path.front() == '/') return std::nullopt;
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  if (any_segment(path, is_dot_segment)) return std::nullopt;
  std::string full = normalize_remote_path(root);
  while (!full.empty() && full.back() == '/') full.pop_back();
  full.push_back('/');
  full.append(path);
  return full;
}

std::string relative_to_remote_root(std::string_view root, std::string_view path) {
  validate_remote_root(root);
  validate_remote_root(path);
  const std::string base = normalize_remote_path(root);
  const std::string full = normalize_remote_path(path);
  if (!remote_path_is_within(base, full)) throw validation_error(kOutsideRootMessage);
  if (full == base) return {};
  return full.substr(base == "/" ? 1 : base.size() + 1);
}

std::optional<WorkspaceFileEntry> remote_file_entry_from_line(std::string_view root, std::string_view line) {
  while (line.starts_with("./")) line.remove_prefix(2);
  std::string relative(line);
  auto full = normalize_remote_result_path(root, relative);
  if (!full) return std::nullopt;
  WorkspaceFileEntry entry;
  entry.path = std::move(*full);
  entry.hidden = any_segment(relative, [](std::string_view segment) { return segment.starts_with('.'); });
  entry.relative_path = std::move(relative);
  entry.size = 0;
  entry.source = WorkspaceEntrySource::Remote;
  return entry;
}

bool glob_matches_path(std::string_view pattern, std::string_view relative_path) {
  std::string body;
  try {
    body = search::glob_to_regex(pattern, search::GlobSyntax{});
  } catch (const search::GlobError&) {
    return false;
  }
  std::string error;
  const auto regex =
      search::Regex::compile("^(?:" + body + ")\\z", search::RegexFlags{.dotall = true, .ucp = false}, &error);
  return regex && regex->matches(relative_path);
}

RemoteEngineVerdict classify_remote_engine_failure(std::optional<std::int64_t> exit_status,
                                                   std::string_view stderr_text, std::uint64_t results,
                                                   bool failure_flag) {
  const std::string lowered = ascii_lower(text::trim_white_space(stderr_text));
  const bool clean = lowered.empty() && !failure_flag;
  const RemoteEngineOutcome cut_short = results > 0 ? RemoteEngineOutcome::Partial : RemoteEngineOutcome::Failed;
  if (exit_status == 0 && clean) {
    return RemoteEngineVerdict{results > 0 ? RemoteEngineOutcome::Completed : RemoteEngineOutcome::NoMatch};
  }
  if (exit_status == 1 && clean && results == 0) return RemoteEngineVerdict{RemoteEngineOutcome::NoMatch};
  return failure_texts(lowered, cut_short);
}

}  // namespace qv
