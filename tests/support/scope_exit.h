// What a test must do however it ends. A failed ASSERT returns from the test
// at once and an exception unwinds it, so work the test runs beside itself
// (a loop that turns until told to stop, a thread to join, a task held until
// let go) is stopped by a guard declared right after it, never only by a line
// at the end: a loop never told to stop hangs the test instead of failing it,
// and a thread left unjoined ends the whole program.
#pragma once

#include <functional>
#include <utility>

namespace qv::test {

class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> action) : action_(std::move(action)) {}
  ~ScopeExit() { now(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // Does it now, where the test goes on with what it stopped; once.
  void now() {
    if (std::function<void()> action = std::exchange(action_, nullptr)) action();
  }

 private:
  std::function<void()> action_;
};

}  // namespace qv::test
