// Globs on root-relative paths ("src/**", "*.{ts,tsx}", "[a-c]?.txt")
// translated to PCRE2 and gathered into sets that match when any member does.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "workspace_search/regex.h"

namespace qv::search {

struct GlobSyntax {
  // "*" and "?" stop at "/" (ignore files); otherwise they cross folders.
  bool literal_separator = false;
  // "\x" stands for "x" (ignore files); otherwise "\" is an ordinary character.
  bool backslash_escape = false;
};

// A glob that does not parse; what() reads "error parsing glob '<glob>': <why>".
class GlobError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The pattern body (no anchors) that matches exactly the paths the glob does.
// Throws GlobError.
std::string glob_to_regex(std::string_view glob, const GlobSyntax& syntax);

// Any-of set; an empty set matches nothing.
class GlobSet {
 public:
  GlobSet() = default;
  explicit GlobSet(Regex regex) : regex_(std::move(regex)) {}
  bool matches(std::string_view path) const { return regex_ && regex_.matches(path); }

 private:
  Regex regex_;
};

}  // namespace qv::search

namespace qv {

// No set for an empty list (the filter is off). Entries are split at ",",
// trimmed and empty pieces dropped; a list of only empty pieces gives a set
// that matches nothing. Throws the validation AppError naming `label`.
std::optional<search::GlobSet> build_search_glob_set(const std::vector<std::string>& patterns, std::string_view label);

bool path_passes_globs(std::string_view relative_path, const std::optional<search::GlobSet>& include,
                       const std::optional<search::GlobSet>& exclude);

}  // namespace qv
