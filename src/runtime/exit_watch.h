// Children awaited on their pidfds by one named thread for the whole process,
// instead of a thread parked in waitpid per child. A kernel without pidfds
// has the timer look now and then instead.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/process.h"
#include "runtime/timer.h"

namespace qv {

namespace detail {
struct ExitWatchState;
}

// Keeps one watched child; dropping it stops the watch: once the drop
// returns, the callback neither runs nor keeps running (dropped from the
// callback itself, it lets the callback finish).
class [[nodiscard]] ExitWatch {
 public:
  ExitWatch() = default;
  ExitWatch(ExitWatch&& other) noexcept;
  ExitWatch& operator=(ExitWatch&& other) noexcept;
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch();

  void cancel();
  // Lets the watch go on until the exit without a handle.
  void detach();

 private:
  friend ExitWatch watch_exit(std::shared_ptr<Process> child, std::function<void(ExitStatus)> on_exit);
  friend void reap_when_exited(pid_t pid);
  explicit ExitWatch(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
  TimerHandle poll_;
};

// Calls `on_exit` with the status once `child` has exited and is reaped, on
// the watcher's thread: it must be short (anything that blocks posts itself
// to the task pool).
ExitWatch watch_exit(std::shared_ptr<Process> child, std::function<void(ExitStatus)> on_exit);

// Reaps `pid`, a child of this process started without `Process` (a
// terminal's forkpty), whenever it exits.
void reap_when_exited(pid_t pid);

}  // namespace qv
