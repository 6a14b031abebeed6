#include "runtime/cancellation.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "logging/log.h"
#include "runtime/deadline.h"
#include "runtime/fd_io.h"

namespace qv {
namespace detail {

struct CancelState {
  std::mutex mutex;
  // Signalled on cancellation (for wait_for) and whenever a callback run by
  // cancel() finishes (for registrations waiting to unregister).
  std::condition_variable changed;
  std::atomic<bool> cancelled{false};
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // The callback cancel() is running right now, and the thread running it.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  int event_fd = -1;
  // A child's hook into its parent; dropping the child unhooks it.
  CancelRegistration parent_link;

  ~CancelState() {
    if (event_fd >= 0) ::close(event_fd);
  }
};

}  // namespace detail

namespace {

void cancel_state(detail::CancelState& state) {
  std::unique_lock lock(state.mutex);
  if (state.cancelled.load(std::memory_order_relaxed)) return;
  state.cancelled.store(true, std::memory_order_release);
  if (state.event_fd >= 0) signal_wake_fd(state.event_fd);
  state.changed.notify_all();

  // No callback can be added from now on (on_cancel runs them inline), so the
  // map only shrinks. Each callback runs without the lock so it may register,
  // unregister or cancel other tokens.
  state.running_thread = std::this_thread::get_id();
  while (!state.callbacks.empty()) {
    auto node = state.callbacks.extract(state.callbacks.begin());
    state.running_id = node.key();
    std::function<void()> callback = std::move(node.mapped());
    lock.unlock();
    try {
      callback();
    } catch (const std::exception& failure) {
      log::error(log::kRuntime, "callback de cancelamento falhou", {{"error", failure.what()}});
    } catch (...) {
      log::error(log::kRuntime, "callback de cancelamento falhou", {{"error", "exceção desconhecida"}});
    }
    // Destroyed before the registration is released: its captures may refer
    // to things the registration's owner frees right after unregistering.
    callback = nullptr;
    lock.lock();
    state.running_id = 0;
    state.changed.notify_all();
  }
}

}  // namespace

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  const std::uint64_t id = std::exchange(id_, 0);
  std::shared_ptr<detail::CancelState> state = state_.lock();
  state_.reset();
  if (id == 0 || !state) return;
  std::unique_lock lock(state->mutex);
  if (state->callbacks.erase(id) != 0) return;
  // Already taken by cancel(). Wait for it to finish unless we are inside the
  // callback itself, where waiting would never end.
  if (state->running_thread == std::this_thread::get_id()) return;
  state->changed.wait(lock, [&] { return state->running_id != id; });
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}

void CancellationToken::cancel() const { cancel_state(*state_); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

CancellationToken CancellationToken::child() const {
  CancellationToken child;
  std::weak_ptr<detail::CancelState> weak = child.state_;
  CancelRegistration link = on_cancel([weak] {
    if (auto state = weak.lock()) cancel_state(*state);
  });
  std::lock_guard lock(child.state_->mutex);
  child.state_->parent_link = std::move(link);
  return child;
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> callback) const {
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled.load(std::memory_order_relaxed)) {
    lock.unlock();
    callback();
    return {};
  }
  const std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  return CancelRegistration(state_, id);
}

bool CancellationToken::wait_for(std::chrono::nanoseconds timeout) const {
  const auto deadline = deadline_after(timeout);
  std::unique_lock lock(state_->mutex);
  const auto cancelled = [&] { return state_->cancelled.load(std::memory_order_relaxed); };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    state_->changed.wait(lock, cancelled);
    return true;
  }
  return state_->changed.wait_until(lock, deadline, cancelled);
}

int CancellationToken::fd() const {
  std::lock_guard lock(state_->mutex);
  if (state_->event_fd < 0) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    state_->event_fd = fd;
    if (state_->cancelled.load(std::memory_order_relaxed)) signal_wake_fd(fd);
  }
  return state_->event_fd;
}

}  // namespace qv
