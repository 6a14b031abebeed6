// Moving a selection of paths into the index and out of it again. Git reads
// every entry as a literal path (never a glob or pathspec magic), so a file
// named "*" or ":(top)x" stages that file alone.
#pragma once

#include <string>
#include <vector>

#include "git/detection.h"

namespace qv {

// 1 to 5000 entries, each "." or a path validate_git_relative_path accepts;
// the list comes back unchanged. Refuses "Seleção de arquivos Git inválida."
// or the first entry's "Caminho Git inválido.".
std::vector<std::string> validate_git_pathspecs(std::vector<std::string> paths);

// `git add -A` of the selection in one call.
GitOperationResult stage_git_paths(const GitContext& git, const Place& repository_target,
                                   std::vector<std::string> paths);

// `git restore --staged`; in a repository without a commit yet, where there
// is nothing to restore from, the entries leave the index with `git rm
// --cached` instead.
GitOperationResult unstage_git_paths(const GitContext& git, const Place& repository_target,
                                     std::vector<std::string> paths);

}  // namespace qv
