// Turning a relative wait into an absolute steady-clock deadline without
// overflowing when callers pass "forever"-sized durations, and measuring what
// a step took.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv {

// A moment on the monotonic clock by which a wait gives up.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

inline std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  const auto room = Clock::time_point::max() - now;
  if (timeout >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Milliseconds left until `deadline`, rounded up, as poll(2) takes them.
inline int poll_timeout_ms(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  if (deadline == steady_clock::time_point::max()) return -1;
  const auto left = deadline - steady_clock::now();
  if (left <= steady_clock::duration::zero()) return 0;
  const auto ms = ceil<milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Whole milliseconds of a duration; 0 for a negative one.
template <class Rep, class Period>
std::uint64_t whole_ms(std::chrono::duration<Rep, Period> elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Whole milliseconds since `start` on the monotonic clock.
inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return whole_ms(std::chrono::steady_clock::now() - start);
}

}  // namespace qv
