// The last component and the extension of a path as conversations name them
// (attachments, image detection, the library's labels).
#pragma once

#include <optional>
#include <string_view>

namespace qv {

// The last component of a path as the system names it: trailing slashes
// passed over; "", "/", "." and ".." are none.
std::optional<std::string_view> path_last_component(std::string_view path);
// The text after the last "." of a name, unless that "." is its first
// character; a name ending in "." has the empty extension.
std::optional<std::string_view> name_extension(std::string_view name);

}  // namespace qv
