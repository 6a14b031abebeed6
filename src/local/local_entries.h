// Creating, renaming and deleting entries inside an authorised root. Each
// operation acts inside the folder it resolved (through that folder's handle),
// never replaces an existing entry, and treats a link as the link itself.
#pragma once

#include <string>
#include <string_view>

#include "local/local_registry.h"

namespace qv {

// A new empty file (a name with the extension xlsx gets an empty workbook);
// returns the display form of its path.
std::string create_local_file(AuthorizedLocalRoots& registry, std::string_view root, std::string_view folder,
                              std::string_view name);
// One new folder (missing parents are not made); returns its display path.
std::string create_local_dir(AuthorizedLocalRoots& registry, std::string_view root, std::string_view folder,
                             std::string_view name);
// Gives the entry a new name in the same folder; returns the new display path.
std::string rename_local_path(AuthorizedLocalRoots& registry, std::string_view root, std::string_view path,
                              std::string_view new_name);
// Permanently deletes a file, a link (only the link) or a folder with its tree.
void delete_local_path(AuthorizedLocalRoots& registry, std::string_view root, std::string_view path);

}  // namespace qv
