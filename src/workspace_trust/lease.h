// Trust leases: what a feature holds while it runs code in a workspace. A
// feature obtains one when it starts (from the workspace's identity; the
// place area resolves a place to one and opens it with its lease), records its
// `workspace_id`, calls check_workspace_trust before each later action and
// watches `token` to stop promptly. Revoking or restricting a decision
// invalidates every lease it covers at once: the generation moves on and the
// token is cancelled. Every refusal is workspace_untrusted_error().
#pragma once

#include <cstdint>
#include <string>

#include "runtime/cancellation.h"
#include "workspace_trust/identity.h"

namespace qv {

class WorkspaceTrustStore;

struct WorkspaceTrustLease {
  // The lease key: the identity's workspace id.
  std::string workspace_id;
  // The identity checked at acquisition; `identity.canonical_path` is the
  // workspace folder as resolved.
  WorkspaceIdentity identity;
  // The folder of the trusted decision that applied (maybe an ancestor).
  std::string trust_root;
  // Cancelled when a revocation covers the workspace.
  CancellationToken token;
  std::uint64_t generation = 0;
};

WorkspaceTrustLease acquire_workspace_lease(WorkspaceTrustStore& store, const WorkspaceIdentity& identity);

// Succeeds while the lease is current: its token is not cancelled, the
// decision that applies now is trusted, and the table holds an uncancelled
// entry of the same generation under its key.
void check_workspace_trust(WorkspaceTrustStore& store, const WorkspaceTrustLease& lease);

// Whether some lease was handed out under `workspace_key` and its workspace is
// trusted now (generation and token are not looked at).
bool find_workspace_lease(WorkspaceTrustStore& store, const std::string& workspace_key);

// For the agent, which knows only its conversation's workspace key: a fresh
// lease for the identity some feature leased before under that key.
WorkspaceTrustLease acquire_agent_workspace_lease(WorkspaceTrustStore& store, const std::string& workspace_key);

}  // namespace qv
