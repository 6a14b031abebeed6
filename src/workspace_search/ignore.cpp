#include "workspace_search/ignore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/fd_io.h"
#include "text/unicode.h"
#include "workspace_search/glob.h"
#include "workspace_search/matcher.h"

namespace qv::search {
namespace {

struct Line {
  std::string glob;
  bool whitelist = false;
  bool dir_only = false;
  bool on_name = false;  // no "/" before the leading "**/" was added
};

std::optional<Line> parse_line(std::string_view line) {
  if (line.starts_with("#")) return std::nullopt;
  if (!line.ends_with("\\ ")) line = text::trim_end_white_space(line);
  if (line.empty()) return std::nullopt;
  Line out;
  bool anchored = false;
  if (line.starts_with("\\!") || line.starts_with("\\#")) {
    line.remove_prefix(1);
    anchored = line.starts_with("/");
  } else {
    if (line.starts_with("!")) {
      out.whitelist = true;
      line.remove_prefix(1);
    }
    if (line.starts_with("/")) {
      line.remove_prefix(1);
      anchored = true;
    }
  }
  if (line.ends_with("/")) {
    out.dir_only = true;
    line.remove_suffix(1);
    if (line.ends_with("\\")) line.remove_suffix(1);
  }
  out.glob = std::string(line);
  if (!anchored && line.find('/') == std::string_view::npos) {
    if (out.glob.find("[!") != std::string::npos || out.glob.find("[^") != std::string::npos) {
      // A negated class may stand for "/", so such a name is tried on
      // every tail of the path, as "**/name".
      if (!out.glob.starts_with("**/")) out.glob = "**/" + out.glob;
    } else if (!out.glob.starts_with("**/")) {
      // A plain name matches at any depth; its stars cannot cross "/", so
      // testing the last segment alone gives the same answer.
      out.on_name = true;
    }
  }
  if (out.glob.ends_with("/**")) out.glob += "/*";
  return out;
}

}  // namespace

IgnoreRules::Set IgnoreRules::build(std::vector<std::pair<std::uint32_t, std::string>> bodies) {
  Set set;
  if (bodies.empty()) return set;
  // Latest pattern first: the first alternative that matches is the one
  // that decides.
  std::string pattern = "^(?:";
  for (std::size_t i = bodies.size(); i-- > 0;) {
    if (i + 1 != bodies.size()) pattern += '|';
    pattern += '(';
    pattern += bodies[i].second;
    pattern += ')';
    set.index.push_back(bodies[i].first);
  }
  pattern += ")$";
  auto regex = Regex::compile(pattern, RegexFlags{.dotall = true, .ucp = false}, nullptr);
  if (regex) set.regex = std::move(*regex);
  return set;
}

IgnoreRules IgnoreRules::parse(std::string_view content, std::size_t* bad_lines) {
  IgnoreRules rules;
  std::vector<std::pair<std::uint32_t, std::string>> file_names, file_paths, dir_names, dir_paths;
  const std::string text = path_text(content);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view raw = std::string_view(text).substr(start, end - start);
    start = end + 1;
    const std::optional<Line> line = parse_line(raw);
    if (!line) continue;
    std::string body;
    try {
      body = glob_to_regex(line->glob, GlobSyntax{.literal_separator = true, .backslash_escape = true});
      std::string check;
      // Only checked here: the file's patterns are matched through the sets.
      if (!Regex::compile("^(?:" + body + ")$", RegexFlags{.dotall = true, .ucp = false, .jit = false}, &check)) {
        if (bad_lines) ++*bad_lines;
        continue;
      }
    } catch (const GlobError&) {
      if (bad_lines) ++*bad_lines;
      continue;
    }
    const auto index = static_cast<std::uint32_t>(rules.whitelist_.size());
    rules.whitelist_.push_back(line->whitelist);
    auto& dirs = line->on_name ? dir_names : dir_paths;
    dirs.emplace_back(index, body);
    if (!line->dir_only) (line->on_name ? file_names : file_paths).emplace_back(index, std::move(body));
  }
  rules.patterns_ = rules.whitelist_.size();
  rules.file_names_ = build(std::move(file_names));
  rules.file_paths_ = build(std::move(file_paths));
  rules.dir_names_ = build(std::move(dir_names));
  rules.dir_paths_ = build(std::move(dir_paths));
  return rules;
}

std::uint32_t IgnoreRules::best(const Set& set, std::string_view subject) const {
  if (!set.regex) return 0;
  const std::uint32_t group = set.regex.matched_group(subject);
  if (group == 0) return 0;
  return set.index[group - 1] + 1;
}

IgnoreMatch IgnoreRules::matched(std::string_view path, std::string_view name, bool is_dir) const {
  if (patterns_ == 0) return IgnoreMatch::None;
  const std::uint32_t on_name = best(is_dir ? dir_names_ : file_names_, name);
  const std::uint32_t on_path = best(is_dir ? dir_paths_ : file_paths_, path);
  const std::uint32_t winner = std::max(on_name, on_path);
  if (winner == 0) return IgnoreMatch::None;
  return whitelist_[winner - 1] ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
}

namespace {

// Read on every search before its first folder: plain reads, no streams.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out;
  const int error = read_whole_fd(fd, out);
  ::close(fd);
  if (error != 0) return std::nullopt;
  return out;
}

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home);
}

std::optional<std::filesystem::path> config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return std::filesystem::path(xdg);
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// core.excludesFile of one git configuration file, "~/" expanded.
std::optional<std::filesystem::path> excludes_file_setting(const std::filesystem::path& config) {
  const auto content = read_text(config);
  if (!content) return std::nullopt;
  const std::string_view lines = *content;
  bool in_core = false;
  std::optional<std::string> value;
  for (std::size_t start = 0; start < lines.size();) {
    std::size_t end = lines.find('\n', start);
    if (end == std::string_view::npos) end = lines.size();
    std::string_view view = text::trim_white_space(lines.substr(start, end - start));
    start = end + 1;
    if (view.starts_with("[")) {
      const std::size_t close = view.find(']');
      in_core = lowered(text::trim_white_space(view.substr(1, close == std::string_view::npos ? view.npos : close - 1))) == "core";
      continue;
    }
    if (!in_core) continue;
    const std::size_t equals = view.find('=');
    if (equals == std::string_view::npos) continue;
    if (lowered(text::trim_white_space(view.substr(0, equals))) != "excludesfile") continue;
    std::string_view setting = text::trim_white_space(view.substr(equals + 1));
    if (setting.size() >= 2 && setting.front() == '"' && setting.back() == '"') {
      setting = setting.substr(1, setting.size() - 2);
    }
    value = std::string(setting);
  }
  if (!value || value->empty()) return std::nullopt;
  if (value->starts_with("~/")) {
    const auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / value->substr(2);
  }
  return std::filesystem::path(*value);
}

}  // namespace

std::optional<std::filesystem::path> global_excludes_path() {
  if (const auto home = home_dir()) {
    if (auto setting = excludes_file_setting(*home / ".gitconfig")) return setting;
  }
  const auto config = config_dir();
  if (!config) return std::nullopt;
  if (auto setting = excludes_file_setting(*config / "git" / "config")) return setting;
  return *config / "git" / "ignore";
}

}  // namespace qv::search
