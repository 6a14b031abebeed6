// Throwing away the working-tree change of one path: an untracked path is
// deleted (`git clean`), a tracked one gets its index copy back (`git
// restore --worktree`), so what was staged stays staged.
#pragma once

#include <string>

#include "git/detection.h"

namespace qv {

// The caller says whether the path is untracked; nothing else is looked up.
GitOperationResult discard_git_change(const GitContext& git, const Place& repository_target,
                                      const std::string& relative_path, bool untracked);

}  // namespace qv
