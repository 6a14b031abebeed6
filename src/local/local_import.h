// Copying a file or folder from anywhere on the machine into a folder inside
// an authorised root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "local/local_registry.h"

namespace qv {

// Copies `source` (not a link) into `destination_dir` under `target_name` or
// its own name and returns the display path of the copy. The copy is built
// under a temporary name and moved into place only once complete, so a failed
// copy leaves nothing behind and, with `replace`, the existing entry is
// swapped out only after the copy has succeeded.
std::string import_external_path(AuthorizedLocalRoots& registry, std::string_view root, std::string_view source,
                                 std::string_view destination_dir, const std::optional<std::string>& target_name,
                                 bool replace);

}  // namespace qv
