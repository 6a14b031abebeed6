// Deadline callbacks served by one named thread, instead of a thread parked
// per wait. Callbacks run on the timer's thread, one after the other in
// deadline order (equal deadlines in the order they were scheduled), so they
// must be short: anything that blocks posts itself to the task pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/cancellation.h"

namespace qv {

namespace detail {
struct TimerState;
}

// Keeps one scheduled callback; destroying it cancels the callback.
class [[nodiscard]] TimerHandle {
 public:
  TimerHandle() = default;
  TimerHandle(TimerHandle&& other) noexcept;
  TimerHandle& operator=(TimerHandle&& other) noexcept;
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  ~TimerHandle();

  // Keeps the callback from running: true when it had not run yet. When it
  // is running on the timer's thread at that moment, waits for it to finish
  // (unless called from the callback itself), so that afterwards it neither
  // runs nor keeps running.
  bool cancel();

  // Lets go of a repeating callback that ends itself (by returning false)
  // without cancelling it.
  void detach();

 private:
  friend class Timer;
  TimerHandle(std::weak_ptr<detail::TimerState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

  std::weak_ptr<detail::TimerState> state_;
  std::uint64_t id_ = 0;
};

class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  // The thread starts with the first schedule().
  explicit Timer(std::string thread_name = "timer");
  // Drops the callbacks still waiting without running them, and waits for
  // the thread.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs `callback` on the timer's thread once `deadline` has passed (at
  // once for a deadline already past). An exception escaping it is logged.
  TimerHandle schedule(Clock::time_point deadline, std::function<void()> callback);

  // Runs `callback` on the timer's thread every `interval` (the first time
  // one interval from now) for as long as it returns true and the handle
  // keeps it. Each next run is planned from the end of the one before, so a
  // slow callback never piles runs up.
  TimerHandle schedule_every(Clock::duration interval, std::function<bool()> callback);

 private:
  TimerHandle add(Clock::time_point deadline, Clock::duration interval, std::function<bool()> callback);

  std::shared_ptr<detail::TimerState> state_;
};

// The process-wide timer. Never destroyed, like the task pool.
Timer& timer();

// Where a time limit cancels its token. The token's callbacks run there.
enum class CancelOn {
  // On the timer's thread itself: for tokens whose callbacks are short (they
  // end a process or wake a read).
  TimerThread,
  // On the task pool: for tokens whose callbacks block (asking a server to
  // cancel a statement), which the timer's thread must never wait for.
  TaskPool,
};

// A limit on some work, kept by the process-wide timer: when it passes
// before the limit is finished or dropped, it stops the work through `stop`,
// the way a user's cancellation does, and says afterwards that it was the
// limit. passed() is true from the moment the limit passes, before the token
// is cancelled.
class TimeLimit {
 public:
  TimeLimit(const CancellationToken& stop, std::chrono::milliseconds limit, CancelOn where);
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;
  // Disarms the limit, waiting for it if it is passing at that moment.
  ~TimeLimit() = default;

  bool passed() const { return *passed_; }
  // Disarms the limit as the end does; whether it had passed.
  bool finish();

 private:
  std::shared_ptr<std::atomic<bool>> passed_;
  TimerHandle deadline_;
};

}  // namespace qv
