// Cooperative cancellation shared by every blocking piece of work: a token is a
// cheap handle to shared state, so copies given to several threads see the same
// cancellation. Blocked work is woken through callbacks (close a socket, cancel
// a query, abort a transfer), through `wait_for`, or through `fd()` in a poll set.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace qv {

namespace detail {
struct CancelState;
}

// Keeps an on-cancel callback registered while it lives. Destroying it
// unregisters the callback; when the callback is running on another thread at
// that moment, the destructor waits for it to finish, so the callback never
// runs (or keeps running) after its handle is gone.
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // Unregisters now (same guarantees as the destructor).
  void reset();

 private:
  friend class CancellationToken;
  CancelRegistration(std::weak_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::weak_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class CancellationToken {
 public:
  // A fresh, uncancelled token with its own state.
  CancellationToken();

  // Idempotent. Runs the registered callbacks on the calling thread, in
  // registration order, and cancels every child token.
  void cancel() const;
  bool is_cancelled() const;

  // A token that is cancelled when this one is; cancelling the child leaves
  // this one alone.
  CancellationToken child() const;

  // Runs `callback` once when the token is cancelled, or right away on the
  // calling thread when it already is. Exceptions escaping a callback run by
  // cancel() are logged and swallowed so the remaining callbacks still run.
  CancelRegistration on_cancel(std::function<void()> callback) const;

  // Sleeps up to `timeout`, returning early when cancelled. True when cancelled.
  bool wait_for(std::chrono::nanoseconds timeout) const;

  // An eventfd that becomes (and stays) readable once the token is cancelled,
  // for poll loops. Owned by the token's state: valid while any copy lives.
  // Never read from it: that would hide the cancellation from other pollers.
  int fd() const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace qv
