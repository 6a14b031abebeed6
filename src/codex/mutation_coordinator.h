// The agent's changing tool calls queue per workspace: one lock per workspace
// key, taken after the user's approval and held until the call has answered,
// so that two writes of one workspace never overlap, whichever conversation
// or parallel call they come from. Waiters are served in arrival order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "runtime/cancellation.h"
#include "runtime/sync.h"

namespace qv {

// A first-come, first-served lock guarding no data.
class WorkspaceMutationLock : public std::enable_shared_from_this<WorkspaceMutationLock> {
 public:
  // Releases the lock when it goes, letting the next waiter in.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::move(other.lock_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        if (lock_) lock_->release();
        lock_ = std::move(other.lock_);
      }
      return *this;
    }
    ~Guard();

   private:
    friend class WorkspaceMutationLock;
    explicit Guard(std::shared_ptr<WorkspaceMutationLock> lock) : lock_(std::move(lock)) {}
    std::shared_ptr<WorkspaceMutationLock> lock_;
  };

  // Waits for the lock in arrival order. Nothing when `cancel` has fired
  // (before or during the wait): the place in the queue is given up and the
  // callers behind move on.
  std::optional<Guard> acquire(const CancellationToken* cancel);

 private:
  void release();
  // With mutex_ held: skips the tickets of waiters that gave up.
  void skip_abandoned();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> abandoned_;
};

class CodexMutationCoordinator {
 public:
  // The map is pruned of idle locks once it holds this many.
  static constexpr std::size_t kPruneAt = 128;

  // The lock of one workspace key (made on first use). Throws the internal
  // error of a poisoned registry lock.
  std::shared_ptr<WorkspaceMutationLock> lock_for_workspace(const std::string& workspace_key);
  // Keys in the map. For tests.
  std::size_t size();

 private:
  Guarded<std::unordered_map<std::string, std::shared_ptr<WorkspaceMutationLock>>> locks_{
      "lock do coordenador de mutações do Codex envenenado"};
};

}  // namespace qv
