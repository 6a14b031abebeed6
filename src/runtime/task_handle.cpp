#include "runtime/task_handle.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "runtime/named_thread.h"

namespace qv {

struct TaskHandle::State {
  CancellationToken abort;
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
};

TaskHandle TaskHandle::spawn(std::string thread_name, std::function<void(const CancellationToken& abort)> body) {
  TaskHandle handle;
  handle.state_ = std::make_shared<State>();
  start_detached_thread(std::move(thread_name), [state = handle.state_, body = std::move(body)] {
    try {
      body(state->abort);
    } catch (...) {
      // A task that failed counts as finished; its failure is discarded.
    }
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->changed.notify_all();
  });
  return handle;
}

void TaskHandle::abort() const {
  if (state_) state_->abort.cancel();
}

bool TaskHandle::wait_for(std::chrono::milliseconds limit) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->finished; });
}

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

}  // namespace qv
