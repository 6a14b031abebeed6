// Resolving one conflicted file: taking one side whole into the working
// tree, and recording the file as resolved (staged as it stands, or deleted).
#pragma once

#include <string>
#include <string_view>

#include "git/detection.h"

namespace qv {

// `git checkout --ours|--theirs -- path` for side "current" or "incoming";
// the index keeps the file's stages.
GitOperationResult choose_git_conflict_side(const GitContext& git, const Place& repository_target,
                                            const std::string& relative_path, std::string_view side);

// keep_file: stages the working file once git's search finds no marker line
// in it, then checks that git no longer lists it as unmerged. Otherwise:
// removes it with `git rm`. Either way the path must be unmerged first.
GitOperationResult mark_git_conflict_resolved(const GitContext& git, const Place& repository_target,
                                              const std::string& relative_path, bool keep_file);

// Whether git's search finds a conflict marker line in the working file.
bool working_file_has_conflict_markers(const GitExecutor& executor, const std::string& relative_path);

}  // namespace qv
