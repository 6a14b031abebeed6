// Creating a repository in the target folder.
#pragma once

#include "git/detection.h"

namespace qv {

// `git init` in the folder itself, whether or not it already is (or lies
// in) a repository.
GitOperationResult init_git_repository(const GitContext& git, const Place& target);

}  // namespace qv
