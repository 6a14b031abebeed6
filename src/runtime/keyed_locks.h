// Locks named by a key (a path, say): saves of one file run one at a time,
// in the order they asked, while saves of other files go on beside them. A
// key's lock exists only while someone holds it or waits for it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/sync.h"

namespace qv {

class KeyedLocks {
 public:
  // The locks of a set of keys, released when it goes.
  class Held {
   public:
    Held(Held&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), keys_(std::move(other.keys_)), locks_(std::move(other.locks_)) {}
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    friend class KeyedLocks;
    Held(KeyedLocks& owner, std::vector<std::string> keys) : owner_(&owner), keys_(std::move(keys)) {}

    KeyedLocks* owner_;
    std::vector<std::string> keys_;  // sorted, without repeats
    std::vector<std::shared_ptr<FifoRwLock>> locks_;
  };

  KeyedLocks() = default;
  KeyedLocks(const KeyedLocks&) = delete;
  KeyedLocks& operator=(const KeyedLocks&) = delete;

  // Waits for the lock of every key, taken in sorted order so that two
  // holders of overlapping sets cannot deadlock. Each key's waiters are
  // served in arrival order.
  Held lock(std::vector<std::string> keys);
  Held lock(std::string key) { return lock(std::vector<std::string>{std::move(key)}); }

  // Keys with a lock right now (held or waited for). For tests.
  std::size_t live_keys();
  // Requests waiting for the key's lock right now. For tests.
  std::uint64_t waiting(const std::string& key);

 private:
  std::shared_ptr<FifoRwLock> lock_of(const std::string& key);
  void forget_unused(const std::vector<std::string>& keys);

  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<FifoRwLock>> locks_;
};

}  // namespace qv
