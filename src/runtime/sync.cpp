#include "runtime/sync.h"

namespace qv {

void FifoRwLock::lock() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  changed_.wait(lock, [&] { return serving_ == ticket && !writer_ && readers_ == 0; });
  writer_ = true;
  ++serving_;
  changed_.notify_all();
}

bool FifoRwLock::try_lock() {
  std::lock_guard lock(mutex_);
  if (serving_ != next_ticket_ || writer_ || readers_ != 0) return false;
  ++next_ticket_;
  ++serving_;
  writer_ = true;
  return true;
}

void FifoRwLock::unlock() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  changed_.notify_all();
}

void FifoRwLock::lock_shared() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  changed_.wait(lock, [&] { return serving_ == ticket && !writer_; });
  ++readers_;
  ++serving_;
  changed_.notify_all();
}

bool FifoRwLock::try_lock_shared() {
  std::lock_guard lock(mutex_);
  if (serving_ != next_ticket_ || writer_) return false;
  ++next_ticket_;
  ++serving_;
  ++readers_;
  return true;
}

void FifoRwLock::unlock_shared() {
  std::lock_guard lock(mutex_);
  if (--readers_ == 0) changed_.notify_all();
}

FifoRwLock::Queue FifoRwLock::queue() const {
  std::lock_guard lock(mutex_);
  return Queue{next_ticket_, next_ticket_ - serving_, writer_ || readers_ > 0};
}

}  // namespace qv
