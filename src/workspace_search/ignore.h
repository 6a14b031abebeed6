// Ignore files with git's rules: ".gitignore", ".ignore", a repository's
// "info/exclude" and the user's global excludes file. One file's patterns
// are compiled into a matcher where the last matching pattern decides.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace_search/regex.h"

namespace qv::search {

enum class IgnoreMatch : std::uint8_t { None, Ignore, Whitelist };

class IgnoreRules {
 public:
  // Parses the text of one ignore file. Lines that do not parse are left out
  // and counted in `bad_lines`.
  static IgnoreRules parse(std::string_view text, std::size_t* bad_lines = nullptr);

  bool empty() const { return patterns_ == 0; }

  // `path` is relative to the folder the file applies to ("a/b.txt");
  // `name` is its last segment.
  IgnoreMatch matched(std::string_view path, std::string_view name, bool is_dir) const;

 private:
  // Patterns without "/" are tried on the name alone; the others on the
  // whole relative path. Directory-only patterns sit in the dir sets only.
  // Capture group k of each set names pattern index_[set][k - 1].
  struct Set {
    Regex regex;
    std::vector<std::uint32_t> index;
  };
  static Set build(std::vector<std::pair<std::uint32_t, std::string>> bodies);
  std::uint32_t best(const Set& set, std::string_view subject) const;

  Set file_names_, file_paths_, dir_names_, dir_paths_;
  std::vector<bool> whitelist_;
  std::size_t patterns_ = 0;
};

// The user's global git excludes file: core.excludesFile from ~/.gitconfig,
// else from $XDG_CONFIG_HOME/git/config, else $XDG_CONFIG_HOME/git/ignore
// ($HOME/.config when XDG_CONFIG_HOME is unset or empty).
std::optional<std::filesystem::path> global_excludes_path();

}  // namespace qv::search
