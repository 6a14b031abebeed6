// Creating, renaming and deleting entries inside an authorised root. Each
// operation acts inside the folder it resolved (through that folder's handle),
// never replaces an existing entry, and treats a link as the link itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "local/local_registry.h"

namespace qv {

// What a new file starts with, given its name; nothing leaves it empty.
using NewFileContents = std::function<std::optional<std::string>(std::string_view name)>;

// A new file holding what `contents` gives for its name (empty without
// one); returns the display form of its path. A failure of `contents`
// removes the file again.
std::string create_local_file(AuthorizedLocalRoots& registry, std::string_view root, std::string_view folder,
                              std::string_view name, const NewFileContents& contents);
// One new folder (missing parents are not made); returns its display path.
std::string create_local_dir(AuthorizedLocalRoots& registry, std::string_view root, std::string_view folder,
                             std::string_view name);
// Gives the entry a new name in the same folder; returns the new display path.
std::string rename_local_path(AuthorizedLocalRoots& registry, std::string_view root, std::string_view path,
                              std::string_view new_name);
// Permanently deletes a file, a link (only the link) or a folder with its tree.
void delete_local_path(AuthorizedLocalRoots& registry, std::string_view root, std::string_view path);

}  // namespace qv
