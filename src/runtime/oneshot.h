// A one-shot reply slot: one side sets a value at most once, the other waits
// for it. When every Promise is gone without setting a value, the Future sees
// "no value ever" instead of waiting forever.
//
//   auto [promise, future] = OneShot<int>::make();
//   pool.spawn([promise] { promise.set(42); });
//   std::optional<int> answer = future.wait();
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/deadline.h"

namespace qv {

template <class T>
class OneShot {
  struct Slot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool was_set = false;
    bool dropped = false;
  };

  // Shared by the copies of one Promise; its end marks the sender as dropped.
  struct Sender {
    std::shared_ptr<Slot> slot;
    explicit Sender(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
      {
        std::lock_guard lock(slot->mutex);
        slot->dropped = true;
      }
      slot->changed.notify_all();
    }
  };

 public:
  // Copyable so it fits in a std::function; the copies share the one slot.
  class Promise {
   public:
    // Stores the value and wakes the waiter. False (value discarded) when a
    // value was already set.
    bool set(T value) const {
      Slot& slot = *sender_->slot;
      {
        std::lock_guard lock(slot.mutex);
        if (slot.was_set) return false;
        slot.was_set = true;
        slot.value.emplace(std::move(value));
      }
      // Woken after the lock is let go, the waiter does not wake only to
      // wait for it once more. This promise keeps the slot alive meanwhile.
      slot.changed.notify_all();
      return true;
    }

   private:
    friend class OneShot;
    explicit Promise(std::shared_ptr<Slot> slot) : sender_(std::make_shared<Sender>(std::move(slot))) {}
    std::shared_ptr<Sender> sender_;
  };

  class Future {
   public:
    Future(Future&&) noexcept = default;
    Future& operator=(Future&&) noexcept = default;
    Future(const Future&) = delete;
    Future& operator=(const Future&) = delete;

    // Blocks until the value is set (and hands it over) or every Promise is
    // gone without one (std::nullopt). The value is handed over only once.
    std::optional<T> wait() {
      std::unique_lock lock(slot_->mutex);
      slot_->changed.wait(lock, [&] { return ready(); });
      return take();
    }

    // Like wait(), but std::nullopt also after `timeout`; sender_dropped()
    // tells "no value ever" from "not yet".
    std::optional<T> wait_for(std::chrono::nanoseconds timeout) {
      const auto deadline = deadline_after(timeout);
      std::unique_lock lock(slot_->mutex);
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        slot_->changed.wait(lock, [&] { return ready(); });
      } else {
        slot_->changed.wait_until(lock, deadline, [&] { return ready(); });
      }
      return take();
    }

    // True when no value was set and none ever will be.
    bool sender_dropped() const {
      std::lock_guard lock(slot_->mutex);
      return slot_->dropped && !slot_->was_set;
    }

   private:
    friend class OneShot;
    explicit Future(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

    bool ready() const { return slot_->was_set || slot_->dropped; }
    std::optional<T> take() {
      std::optional<T> out = std::move(slot_->value);
      slot_->value.reset();
      return out;
    }

    std::shared_ptr<Slot> slot_;
  };

  static std::pair<Promise, Future> make() {
    auto slot = std::make_shared<Slot>();
    return {Promise(slot), Future(slot)};
  }
};

}  // namespace qv
