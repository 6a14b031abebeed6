#include "runtime/pooled_sha256.h"

#include "runtime/task_pool.h"

namespace qv {

PooledSha256::PooledSha256() {
  try {
    task_pool().spawn([this] { hash_pieces(); });
  } catch (...) {
    running_ = false;
    throw;
  }
}

PooledSha256::~PooledSha256() {
  std::unique_lock lock(mutex_);
  // Pieces not yet hashed are dropped; one being hashed is waited for.
  closing_ = true;
  pieces_.clear();
  changed_.notify_all();
  changed_.wait(lock, [&] { return !running_; });
}

void PooledSha256::update(std::string_view piece) {
  if (piece.empty()) return;
  std::lock_guard lock(mutex_);
  pieces_.push_back(piece);
  changed_.notify_all();
}

void PooledSha256::settle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return (pieces_.empty() && !hashing_) || !running_; });
  // A task that ended early (it cannot hash for lack of memory) leaves its
  // pieces to the caller.
  while (!pieces_.empty()) {
    hasher_.update(pieces_.front());
    pieces_.pop_front();
  }
}

std::string PooledSha256::finish_hex() {
  settle();
  return hasher_.finish_hex();
}

void PooledSha256::hash_pieces() {
  std::unique_lock lock(mutex_);
  try {
    for (;;) {
      changed_.wait(lock, [&] { return !pieces_.empty() || closing_; });
      if (closing_) break;
      // The piece stays first in line until it is hashed.
      const std::string_view piece = pieces_.front();
      hashing_ = true;
      lock.unlock();
      hasher_.update(piece);
      lock.lock();
      hashing_ = false;
      // Gone already when the destructor dropped the queue meanwhile.
      if (!pieces_.empty()) pieces_.pop_front();
      if (pieces_.empty()) changed_.notify_all();
    }
  } catch (...) {
    if (!lock.owns_lock()) lock.lock();
    hashing_ = false;
  }
  running_ = false;
  changed_.notify_all();
}

}  // namespace qv
