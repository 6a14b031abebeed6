// The process-wide table of running find-in-files searches, keyed by the
// request id the UI chose; the way a search is cancelled or replaced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/cancellation.h"

namespace qv {

// The search task's side of a registration: the token it polls and the
// serial that tells its entry apart from a later one under the same id.
struct SearchRegistration {
  CancellationToken token;
  std::uint64_t serial = 0;
};

// Cancels and replaces a running search under the same id. Throws the
// internal AppError when the registry lock is poisoned.
SearchRegistration register_workspace_search(std::string_view request_id);
// True when a search was registered under the id (it is then cancelled and
// removed); false otherwise, also when the lock is poisoned.
bool cancel_workspace_search(std::string_view request_id);
// Removes the entry without cancelling it, but only while it is still the
// ending search's own: a restart under the same id has replaced it by then
// and must stay cancellable.
void unregister_workspace_search(std::string_view request_id, const SearchRegistration& registration);

namespace search_testing {
// Poisons the registry lock (for tests of the failure paths) or heals it.
void poison_search_registry(bool poisoned);
bool search_registered(std::string_view request_id);
}  // namespace search_testing

}  // namespace qv
