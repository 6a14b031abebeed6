// Every file of a local workspace for quick open, with the search's walker
// settings and include/exclude globs.
#pragma once

#include <filesystem>
#include <vector>

#include "workspace_search/records.h"

namespace qv {

// Throws the validation AppError of a bad glob, or the internal one when the
// root cannot be resolved any more. Entries come in walk order.
std::vector<WorkspaceFileEntry> list_local_workspace_files(const std::filesystem::path& canonical_root,
                                                           const WorkspaceSearchOptions& options,
                                                           unsigned threads = 0);

}  // namespace qv
