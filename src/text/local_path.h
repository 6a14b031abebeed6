// Local paths read component by component, by POSIX rules: "/" alone
// separates, and "." and empty components (from doubled or trailing slashes)
// do not count, so "/a/b/" names "b" in "/a".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::text {

struct LocalPathParts {
  // The path without its last component; none for "", "/" and a path whose
  // last component is "..". A bare name has the parent "".
  std::optional<std::string> parent;
  // The last component when it is a plain name (not "..", not a root).
  std::optional<std::string> name;
};
LocalPathParts split_local_path(std::string_view path);

// parent joined with name ("" + name gives name).
std::string join_local_path(std::string_view parent, std::string_view name);

}  // namespace qv::text
