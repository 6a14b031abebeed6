// A bounded multi-producer multi-consumer queue between threads. The bound is
// the back-pressure: a producer faster than its consumer blocks instead of
// growing memory without limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "runtime/deadline.h"

namespace qv {

enum class SendStatus { Sent, Full, Closed };

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("Channel capacity must be at least 1");
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while the channel is full. False when the channel is (or becomes)
  // closed before the value could be queued; the value is then dropped.
  bool send(T value) {
    std::unique_lock lock(mutex_);
    ++waiting_senders_;
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    --waiting_senders_;
    if (closed_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Never blocks, and never overtakes a sender blocked in send(): Full while
  // one waits. The value is moved from only when it was sent.
  SendStatus try_send(T&& value) { return try_push(std::move(value)); }
  SendStatus try_send(const T& value) { return try_push(value); }

  // Blocks until a value arrives. std::nullopt once the channel is closed and
  // every value sent before the close has been received.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return pop(lock);
  }

  // The next value if one is queued; never waits.
  std::optional<T> try_recv() {
    std::unique_lock lock(mutex_);
    return pop(lock);
  }

  // Like recv(), but gives up after `timeout` (std::nullopt; is_closed() tells
  // a time-out from the end of the stream).
  std::optional<T> recv_for(std::chrono::nanoseconds timeout) {
    const auto deadline = deadline_after(timeout);
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return closed_ || !items_.empty(); };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      not_empty_.wait(lock, ready);
    } else {
      not_empty_.wait_until(lock, deadline, ready);
    }
    return pop(lock);
  }

  // Wakes every blocked sender (they return false) and receiver (they drain
  // what is left, then get std::nullopt). Idempotent.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Full, with a sender waiting for room: the consumer has fallen behind.
  bool is_backed_up() const {
    std::lock_guard lock(mutex_);
    return items_.size() >= capacity_ && waiting_senders_ > 0;
  }

  // Nothing queued and no sender waiting for room: a value handed over some
  // other way now overtakes none sent before it.
  bool is_drained() const {
    std::lock_guard lock(mutex_);
    return items_.empty() && waiting_senders_ == 0;
  }

 private:
  template <class U>
  SendStatus try_push(U&& value) {
    std::lock_guard lock(mutex_);
    if (closed_) return SendStatus::Closed;
    if (items_.size() >= capacity_ || waiting_senders_ > 0) return SendStatus::Full;
    items_.push_back(std::forward<U>(value));
    not_empty_.notify_one();
    return SendStatus::Sent;
  }

  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  std::size_t waiting_senders_ = 0;
  bool closed_ = false;
};

}  // namespace qv
