// Locks with the failure semantics the whole back end relies on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "errors/app_error.h"

namespace qv {

// Thrown when a lock is found poisoned; the message names the lock, as in
// "lock de perfis envenenado".
class LockPoisoned : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A mutex that owns the value it guards. An exception other than AppError
// escaping a holder marks it poisoned: it stands for a broken invariant, the
// value may be half-changed, so every later lock() fails with the lock's
// message. An AppError is an ordinary refusal, like a returned error: a body
// run by with() may throw it and the lock stays usable. A holder of lock()
// has no such distinction (any exception poisons), so a body that may refuse
// runs through with().
template <class T = std::monostate>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          entered_(other.entered_),
          refused_(other.refused_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && !refused_ && std::uncaught_exceptions() > entered_) owner_->poisoned_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), entered_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int entered_;
    bool refused_ = false;
  };

  explicit Guarded(std::string poison_message, T value = T{})
      : poison_message_(std::move(poison_message)), value_(std::move(value)) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Throws LockPoisoned when a previous holder failed while holding the lock.
  Guard lock() {
    Guard guard(*this);
    if (poisoned_) {
      guard.owner_ = nullptr;  // leaving through the throw must not count as a new failure
      throw LockPoisoned(poison_message_);
    }
    return guard;
  }

  // Runs body(value) under the lock and returns what it returns. An AppError
  // it throws passes through and leaves the lock usable; any other exception
  // poisons it. Throws LockPoisoned when the lock is poisoned already.
  template <class F>
  decltype(auto) with(F&& body) {
    Guard guard = lock();
    try {
      return std::forward<F>(body)(*guard);
    } catch (const AppError&) {
      guard.refused_ = true;
      throw;
    }
  }

  // Takes the lock whatever its state; `poisoned` tells which it was. For the
  // few owners that tolerate a poisoned lock.
  Guard lock_even_if_poisoned(bool& poisoned) {
    Guard guard(*this);
    poisoned = poisoned_;
    return guard;
  }

  bool is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  const std::string& poison_message() const { return poison_message_; }

 private:
  std::string poison_message_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

// Reader-writer lock that admits waiters strictly in arrival order: a writer
// is never starved by a stream of readers, and consecutive readers share.
// Meets the standard Lockable and SharedLockable requirements.
class FifoRwLock {
 public:
  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  // What the lock is doing right now: requests asked for so far (served or
  // waiting), those still waiting, and whether anyone holds it. For tests
  // that line waiters up without sleeping.
  struct Queue {
    std::uint64_t requests = 0;
    std::uint64_t waiting = 0;
    bool held = false;
  };
  Queue queue() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  int readers_ = 0;
  bool writer_ = false;
};

// A value behind a FifoRwLock: readers share it, a writer has it alone, and
// waiters are served in arrival order. Nothing that waits on the network
// should run inside read() or write().
template <class T>
class FifoRwGuarded {
 public:
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(lock_);
    return f(std::as_const(value_));
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(lock_);
    return f(value_);
  }

 private:
  mutable FifoRwLock lock_;
  T value_{};
};

// A broadcast that wakes every waiter registered before the ring. A waiter
// first takes a ticket, then checks its condition, then waits with the
// ticket: a ring that comes between the ticket and the wait is not lost.
class Notification {
 public:
  using Ticket = std::uint64_t;

  Ticket ticket() const {
    std::lock_guard lock(mutex_);
    return rings_;
  }
  void notify_all() {
    std::lock_guard lock(mutex_);
    ++rings_;
    rung_.notify_all();
  }
  // Blocks until a ring after `ticket`.
  void wait(Ticket ticket) const {
    std::unique_lock lock(mutex_);
    rung_.wait(lock, [&] { return rings_ != ticket; });
  }
  // Like wait(); false when `deadline` passes first.
  template <class Clock, class Duration>
  bool wait_until(Ticket ticket, std::chrono::time_point<Clock, Duration> deadline) const {
    std::unique_lock lock(mutex_);
    return rung_.wait_until(lock, deadline, [&] { return rings_ != ticket; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable rung_;
  Ticket rings_ = 0;
};

}  // namespace qv
