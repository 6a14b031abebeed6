// One remote find-in-files search from engine choice to its final event: the
// engine from the cache or the probe, the unsaved editor buffers, the engine
// run, the SFTP fall-back of a failed grep engine, and clean-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/owner_keys.h"
#include "runtime/waits.h"
#include "workspace_search/events.h"
#include "workspace_search/records.h"
#include "workspace_search/registry.h"
#include "workspace_trust/lease.h"

namespace qv {

class RemoteEngineCache;
class SshSessionRegistry;

inline constexpr NamedWait kRemoteSearchCommandLimit{"remote_search.engine_command", std::chrono::seconds(120)};

struct RemoteSearchJob {
  // Delivers every event to the window that started the search.
  SearchEventSink emit;
  // Window label, U+0000, profile id of the session.
  WindowProfileKey scope;
  std::string session_id;
  std::string request_id;
  std::uint64_t generation = 0;
  WorkspaceSearchIdentity identity;
  // The folder of the resolved workspace identity.
  std::string search_root;
  std::string query;
  WorkspaceSearchOptions options;
  std::vector<SearchBufferSnapshot> buffers;
  std::shared_ptr<SshSessionRegistry> sessions;
  // The application's running searches, this one registered there.
  std::shared_ptr<WorkspaceSearchRegistry> searches;
  SearchRegistration registration;
  // The application's engine choices per remote place.
  std::shared_ptr<RemoteEngineCache> engines;
  // Present only for a trusted workspace; remote commands run only with it.
  std::optional<WorkspaceTrustLease> lease;
};

// Runs the search to its final event; never throws. Unregisters the search
// and releases the lease at the end.
void run_remote_workspace_search(RemoteSearchJob job);

}  // namespace qv
