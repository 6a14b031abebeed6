#include "git/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "runtime/task_pool.h"

namespace qv {

void run_parallel_git_calls(const GitExecutor& repository, const std::vector<GitParallelCall>& calls) {
  if (calls.empty()) return;
  const CancellationToken group = repository.cancel_token().child();
  const GitRepository executor = repository.with_cancel(group);

  std::mutex mutex;
  std::condition_variable finished;
  std::size_t next = 0;
  std::exception_ptr first_error;
  const auto work = [&] {
    for (;;) {
      std::size_t index = 0;
      {
        const std::lock_guard lock(mutex);
        if (first_error || next == calls.size()) return;
        index = next++;
      }
      try {
        calls[index](*executor);
      } catch (...) {
        bool first = false;
        {
          const std::lock_guard lock(mutex);
          if (!first_error) {
            first_error = std::current_exception();
            first = true;
          }
        }
        // The siblings end with a cancellation error, which is dropped.
        if (first) group.cancel();
      }
    }
  };

  const std::size_t workers = std::clamp<std::size_t>(executor->max_parallel_runs(), 1, calls.size());
  std::size_t running = workers - 1;
  for (std::size_t i = 1; i < workers; ++i) {
    task_pool().spawn([&] {
      work();
      const std::lock_guard lock(mutex);
      if (--running == 0) finished.notify_all();
    });
  }
  work();
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return running == 0; });
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace qv
