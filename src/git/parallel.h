// Several git calls of one command at once. They share one stop signal, a
// child of the command's: the first call to fail stops the others, and that
// first failure is what the command sees. At most the executor's
// max_parallel_runs() calls run at a time; the rest wait for a free slot.
#pragma once

#include <functional>
#include <vector>

#include "git/executor.h"

namespace qv {

using GitParallelCall = std::function<void(const GitExecutor& repository)>;

// Returns once every call has ended; rethrows the first failure.
void run_parallel_git_calls(const GitExecutor& repository, const std::vector<GitParallelCall>& calls);

}  // namespace qv
