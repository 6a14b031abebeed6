#include "database/metadata_queue.h"

#include <chrono>

#include "runtime/deadline.h"

namespace qv {

MetadataTurn wait_metadata_queue(DatabaseManager& manager, const std::string& key) {
  const auto start = std::chrono::steady_clock::now();
  const std::shared_ptr<KeyedLockEntry> entry = get_keyed_async_lock(manager, key);
  for (;;) {
    // The ticket is taken before the permit is asked for, so an interactive
    // end that rings while this request queues still wakes it below.
    const Notification::Ticket ticket = entry->interactive_done.ticket();
    entry->queue_lock->lock();
    MetadataTurn turn(entry->queue_lock);
    if (entry->interactive_count.load() == 0) {
      manager.performance->record("db.metadata.wait", elapsed_ms(start), 0, 1, 0);
      return turn;
    }
    // Interactive work goes first: give the permit back, wait for an end,
    // and queue again at the back.
    turn.release();
    entry->interactive_done.wait(ticket);
  }
}

void InteractiveMark::lower() {
  if (!entry_) return;
  const std::shared_ptr<KeyedLockEntry> entry = std::move(entry_);
  entry->interactive_count.fetch_sub(1);
  entry->interactive_done.notify_all();
}

InteractiveMark raise_interactive_mark(DatabaseManager& manager, const std::string& key) {
  std::shared_ptr<KeyedLockEntry> entry = get_keyed_async_lock(manager, key);
  entry->interactive_count.fetch_add(1);
  return InteractiveMark(std::move(entry));
}

}  // namespace qv
