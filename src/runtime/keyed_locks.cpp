#include "runtime/keyed_locks.h"

#include <algorithm>

namespace qv {

KeyedLocks::Held::~Held() {
  if (!owner_) return;
  for (auto it = locks_.rbegin(); it != locks_.rend(); ++it) (*it)->unlock();
  locks_.clear();
  owner_->forget_unused(keys_);
}

KeyedLocks::Held KeyedLocks::lock(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Held held(*this, std::move(keys));
  held.locks_.reserve(held.keys_.size());
  for (const std::string& key : held.keys_) {
    std::shared_ptr<FifoRwLock> lock = lock_of(key);
    lock->lock();
    held.locks_.push_back(std::move(lock));
  }
  return held;
}

std::size_t KeyedLocks::live_keys() {
  std::lock_guard guard(mutex_);
  return static_cast<std::size_t>(
      std::count_if(locks_.begin(), locks_.end(), [](const auto& entry) { return !entry.second.expired(); }));
}

std::uint64_t KeyedLocks::waiting(const std::string& key) {
  std::shared_ptr<FifoRwLock> lock;
  {
    std::lock_guard guard(mutex_);
    const auto it = locks_.find(key);
    if (it != locks_.end()) lock = it->second.lock();
  }
  return lock ? lock->queue().waiting : 0;
}

std::shared_ptr<FifoRwLock> KeyedLocks::lock_of(const std::string& key) {
  std::lock_guard guard(mutex_);
  std::weak_ptr<FifoRwLock>& slot = locks_[key];
  if (std::shared_ptr<FifoRwLock> live = slot.lock()) return live;
  auto created = std::make_shared<FifoRwLock>();
  slot = created;
  return created;
}

void KeyedLocks::forget_unused(const std::vector<std::string>& keys) {
  std::lock_guard guard(mutex_);
  for (const std::string& key : keys) {
    const auto it = locks_.find(key);
    if (it != locks_.end() && it->second.expired()) locks_.erase(it);
  }
}

}  // namespace qv
