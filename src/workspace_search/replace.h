// Replace-all over the files of a search: every file is planned in memory
// against the snapshot the search saw, then written one by one, each write
// checked against that snapshot again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.h"
#include "workspace_search/records.h"

namespace qv {

class AuthorizedLocalRoots;
class KeyedLocks;

// The ranges' bytes replaced by the literal replacement, last range first.
// Throws validation for overlapping ranges and file_changed ("resultado da
// pesquisa") for ranges outside the text or inside a character.
std::string apply_replacement_ranges(std::string_view text, const std::vector<SearchMatchRange>& ranges,
                                     std::string_view replacement);

// The error of a replace that stopped after writing some files.
AppError partial_replace_error(AppErrorKind kind, std::uint64_t files_changed, std::uint64_t replacements);

// How the replace reads and writes one file. `read` gives the text the
// ranges refer to and the content hash of the bytes on disk; `write` saves
// the new text when the bytes still have `expected_hash`.
struct ReplaceFileAccess {
  struct Snapshot {
    std::string text;
    std::string hash;
  };
  std::function<Snapshot(const std::string& path)> read;
  std::function<void(const std::string& path, const std::string& text, const std::string& expected_hash)> write;
};

// Plans every file (nothing written when any fails), then writes in request
// order; a failure after the first write becomes partial_replace_error.
WorkspaceReplaceResult replace_planned_files(const std::vector<WorkspaceReplaceFile>& files,
                                             std::string_view replacement, const ReplaceFileAccess& access);

// The local form: files read and written through the authorised-root checks.
WorkspaceReplaceResult replace_local_files(AuthorizedLocalRoots& roots, KeyedLocks& saves, std::string_view root,
                                           const std::vector<WorkspaceReplaceFile>& files,
                                           std::string_view replacement);

}  // namespace qv
