// Moving the working tree to another local branch, or creating a branch at
// HEAD and moving to it.
#pragma once

#include <string_view>

#include "git/detection.h"

namespace qv {

// The trimmed name must be 1 to 255 bytes without NUL or line breaks ("Nome
// de branch inválido."), then pass `git check-ref-format --branch`, before
// `git switch [-c]` is given it.
GitOperationResult switch_git_branch(const GitContext& git, const Place& repository_target, std::string_view branch,
                                     bool create);

}  // namespace qv
