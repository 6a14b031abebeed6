// The per-connection metadata queue: catalog reads of one connection key
// take turns, one at a time in arrival order, and no turn is granted while
// interactive work (a statement waiting for a pooled connection, a table
// page, a row-key index read) of the same key is in flight.
#pragma once

#include <memory>
#include <string>

#include "database/manager.h"

namespace qv {

// The one turn of a key's metadata queue, held until dropped. It keeps the
// lock it came from alive, so dropping it returns the permit even when the
// key's entry has meanwhile been removed by a disconnect.
class [[nodiscard]] MetadataTurn {
 public:
  MetadataTurn(MetadataTurn&& other) noexcept : lock_(std::move(other.lock_)) {}
  MetadataTurn& operator=(MetadataTurn&&) = delete;
  MetadataTurn(const MetadataTurn&) = delete;
  ~MetadataTurn() { release(); }

  // Gives the turn back now.
  void release() {
    if (lock_) std::exchange(lock_, nullptr)->unlock();
  }

 private:
  friend MetadataTurn wait_metadata_queue(DatabaseManager& manager, const DbConnectionKey& key);
  explicit MetadataTurn(std::shared_ptr<FifoRwLock> lock) : lock_(std::move(lock)) {}

  std::shared_ptr<FifoRwLock> lock_;
};

// Waits, without a time limit, until the key's queue hands this caller its
// turn with no interactive work of the key in flight, and records the wait
// as "db.metadata.wait". A caller that holds an interactive mark of the same
// key must never call this: its own mark would hold the turn back forever.
MetadataTurn wait_metadata_queue(DatabaseManager& manager, const DbConnectionKey& key);

// Marks one interactive operation of a key in flight while it lives: catalog
// reads of the key hold back until every mark is gone. Dropping it, on any
// path, lowers the count and wakes every waiting catalog read.
class [[nodiscard]] InteractiveMark {
 public:
  InteractiveMark(InteractiveMark&& other) noexcept : entry_(std::move(other.entry_)) {}
  InteractiveMark& operator=(InteractiveMark&&) = delete;
  InteractiveMark(const InteractiveMark&) = delete;
  ~InteractiveMark() { lower(); }

  // Lowers the mark now (once; later calls and the destructor do nothing).
  void lower();

 private:
  friend InteractiveMark raise_interactive_mark(DatabaseManager& manager, const DbConnectionKey& key);
  explicit InteractiveMark(std::shared_ptr<KeyedLockEntry> entry) : entry_(std::move(entry)) {}

  std::shared_ptr<KeyedLockEntry> entry_;
};

// Raises the key's interactive count; call it before asking the pool for a
// connection.
InteractiveMark raise_interactive_mark(DatabaseManager& manager, const DbConnectionKey& key);

}  // namespace qv
