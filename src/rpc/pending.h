// The requests of a channel still waiting for their answers, by request id,
// with what each keeps until its answer comes (a handler, a slot to wake).
// Ids are issued in order from 1, wrapping around, never the reserved id nor
// one still waiting; the reserved id is taken only when added under it by
// name (a message the peer answers without an id of its own). An entry
// leaves once: by its answer, because it was given up on, or with all the
// others when the channel ends. The table takes no lock of its own: its
// owner guards it with the lock that guards the rest of its state, so that
// matching an answer costs no second lock.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace qv::rpc {

template <class Id, class Entry>
class PendingTable {
  static_assert(std::is_integral_v<Id> && std::is_unsigned_v<Id>, "request ids are unsigned integers");

 public:
  using Entries = std::unordered_map<Id, Entry>;

  explicit PendingTable(Id reserved = 0) : reserved_(reserved) {}

  // The next id, which nothing waits under. Issued without adding, for a
  // message that waits for nothing (or not yet) but takes an id in turn.
  Id issue() {
    Id id;
    do {
      id = next_++;
    } while (id == reserved_ || entries_.contains(id));
    return id;
  }

  // Adds an entry under the next id, and returns the id.
  Id add(Entry entry) {
    const Id id = issue();
    entries_.emplace(id, std::move(entry));
    return id;
  }

  // Adds an entry under an id of the caller's (the reserved one, or one
  // issued earlier). False, leaving the table as it was, when one waits
  // under it already.
  bool add(Id id, Entry entry) { return entries_.emplace(id, std::move(entry)).second; }

  // Takes the entry waiting under `id` out: none for an id nothing waits
  // under (never issued, answered already, or given up on).
  std::optional<Entry> take(Id id) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    std::optional<Entry> entry(std::move(it->second));
    entries_.erase(it);
    return entry;
  }

  // Drops the entry waiting under `id`, if any: its late answer finds none.
  void forget(Id id) { entries_.erase(id); }

  // Takes every entry out at once, at the end of the channel; the table is
  // left empty.
  Entries take_all() {
    Entries all;
    all.swap(entries_);
    return all;
  }

  std::size_t size() const { return entries_.size(); }

 private:
  Id reserved_;
  Id next_ = 1;
  Entries entries_;
};

}  // namespace qv::rpc
