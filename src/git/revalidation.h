// A change runs only while the repository is still in the state the user saw
// and confirmed: root, HEAD, branch, upstream and the identity of the remote
// involved are read again and compared byte for byte.
#pragma once

#include "git/detection.h"
#include "git/executor.h"
#include "git/target.h"

namespace qv {

// Validation, "O estado do Git mudou desde a confirmação. Revise e tente
// novamente.", without a suggestion.
AppError git_state_changed_error();

// Throws validation "O estado do Git mudou desde a confirmação. Revise e
// tente novamente." at the first difference.
void revalidate_git_expectation(const GitExecutor& repository, const GitMutationExpectation& expectation);

// Locates the target's repository, re-checks it and drops it again: the
// command locates the repository anew for its own git calls.
void open_confirmed_git_repository(const GitContext& git, const Place& target,
                                   const GitMutationExpectation& expectation);

}  // namespace qv
