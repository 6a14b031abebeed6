#include "codex/mutation_coordinator.h"

namespace qv {

WorkspaceMutationLock::Guard::~Guard() {
  if (lock_) lock_->release();
}

std::optional<WorkspaceMutationLock::Guard> WorkspaceMutationLock::acquire(const CancellationToken* cancel) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = next_ticket_++;
  }
  CancelRegistration wake;
  if (cancel) {
    wake = cancel->on_cancel([this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return serving_ == ticket || (cancel && cancel->is_cancelled()); });
  if (!cancel || !cancel->is_cancelled()) return Guard(shared_from_this());
  // Cancelled: a turn that came at the same moment is passed on at once,
  // a place still in the queue is skipped when it comes.
  if (serving_ == ticket) {
    ++serving_;
    skip_abandoned();
    changed_.notify_all();
  } else {
    abandoned_.insert(ticket);
  }
  lock.unlock();
  // The registration goes outside the lock: its callback takes the lock.
  wake.reset();
  return std::nullopt;
}

void WorkspaceMutationLock::release() {
  std::lock_guard lock(mutex_);
  ++serving_;
  skip_abandoned();
  changed_.notify_all();
}

void WorkspaceMutationLock::skip_abandoned() {
  for (auto found = abandoned_.find(serving_); found != abandoned_.end(); found = abandoned_.find(serving_)) {
    abandoned_.erase(found);
    ++serving_;
  }
}

std::shared_ptr<WorkspaceMutationLock> CodexMutationCoordinator::lock_for_workspace(const std::string& workspace_key) {
  auto locks = locks_.lock();
  if (locks->size() >= kPruneAt) {
    // Only the map holds these: nobody runs or waits under them.
    std::erase_if(*locks, [](const auto& entry) { return entry.second.use_count() == 1; });
  }
  auto& slot = (*locks)[workspace_key];
  if (!slot) slot = std::make_shared<WorkspaceMutationLock>();
  return slot;
}

std::size_t CodexMutationCoordinator::size() { return locks_.lock()->size(); }

}  // namespace qv
