// The application's table of running find-in-files searches, keyed by the
// request id the UI chose; the way a search is cancelled or replaced.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "runtime/cancellation.h"
#include "runtime/memory.h"
#include "runtime/sync.h"

namespace qv {

// The search task's side of a registration: the token it polls and the
// serial that tells its entry apart from a later one under the same id.
struct SearchRegistration {
  CancellationToken token;
  std::uint64_t serial = 0;
};

class WorkspaceSearchRegistry {
 public:
  WorkspaceSearchRegistry();

  // Cancels and replaces a running search under the same id. Throws the
  // internal AppError when the registry lock is poisoned.
  SearchRegistration add(std::string_view request_id);
  // True when a search was registered under the id (it is then cancelled and
  // removed); false otherwise, also when the lock is poisoned.
  bool cancel(std::string_view request_id);
  // Removes the entry without cancelling it, but only while it is still the
  // ending search's own: a restart under the same id has replaced it by then
  // and must stay cancellable.
  void remove(std::string_view request_id, const SearchRegistration& registration);
  bool contains(std::string_view request_id);

  // Marks the lock failed, as a holder that failed would. For tests.
  void poison_for_test();

  // What the local searches freed, given back once they pause.
  DeferredHeapRelease& heaps() { return heaps_; }

 private:
  struct Entry {
    CancellationToken token;
    std::uint64_t serial = 0;
  };
  struct Entries {
    std::map<std::string, Entry, std::less<>> by_request;
    std::uint64_t next_serial = 1;
  };
  Guarded<Entries> entries_;
  DeferredHeapRelease heaps_;
};

}  // namespace qv
