// A task on a thread of its own that can be awaited with a limit or aborted,
// for work that must be able to end without its owner waiting for it (a
// terminal's pump, a forward's listener).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "runtime/cancellation.h"

namespace qv {

// Aborting cancels the token given to the body, which stops at its next
// wait. Copies share the task; none of them joins it.
class TaskHandle {
 public:
  TaskHandle() = default;
  // Starts `body` on a detached named thread. Throws std::system_error when
  // the system refuses to start it.
  static TaskHandle spawn(std::string thread_name, std::function<void(const CancellationToken& abort)> body);

  void abort() const;
  // True when the body has finished (also by an exception) within the limit.
  bool wait_for(std::chrono::milliseconds limit) const;
  bool finished() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv
