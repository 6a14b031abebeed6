#include "workspace_trust/lease.h"

#include <optional>

#include "errors/error_mapping.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

std::optional<WorkspaceIdentity> leased_identity(WorkspaceTrustStore& store, const std::string& workspace_key) {
  const auto leases = store.leases().lock();
  const auto it = leases->find(workspace_key);
  if (it == leases->end()) return std::nullopt;
  return it->second.identity;
}

}  // namespace

WorkspaceTrustLease acquire_workspace_lease(WorkspaceTrustStore& store, const WorkspaceIdentity& identity) {
  std::optional<std::string> trust_root;
  {
    const auto decisions = store.decisions().lock();
    const WorkspaceTrustRecord* applying = decisions->applying(identity);
    if (applying && applying->decision == WorkspaceTrustDecision::Trusted) trust_root = applying->canonical_path;
  }
  if (!trust_root) throw workspace_untrusted_error();

  WorkspaceTrustLease lease;
  {
    auto leases = store.leases().lock();
    WorkspaceLeaseEntry& entry = leases->try_emplace(identity.workspace_id).first->second;
    entry.identity = identity;
    lease = WorkspaceTrustLease{identity.workspace_id, identity, std::move(*trust_root), entry.token,
                                entry.generation};
  }
  // A revocation that swapped the decisions after the first look but found no
  // entry to cancel yet would leave this lease's token live; looking again
  // once the entry exists closes that gap, as any later revocation cancels it.
  if (!is_workspace_trusted(store, identity)) throw workspace_untrusted_error();
  return lease;
}

void check_workspace_trust(WorkspaceTrustStore& store, const WorkspaceTrustLease& lease) {
  if (lease.token.is_cancelled() || !is_workspace_trusted(store, lease.identity)) throw workspace_untrusted_error();
  bool current = false;
  {
    const auto leases = store.leases().lock();
    const auto it = leases->find(lease.workspace_id);
    current = it != leases->end() && it->second.generation == lease.generation && !it->second.token.is_cancelled();
  }
  if (!current) throw workspace_untrusted_error();
}

bool find_workspace_lease(WorkspaceTrustStore& store, const std::string& workspace_key) {
  const std::optional<WorkspaceIdentity> identity = leased_identity(store, workspace_key);
  return identity && is_workspace_trusted(store, *identity);
}

WorkspaceTrustLease acquire_agent_workspace_lease(WorkspaceTrustStore& store, const std::string& workspace_key) {
  const std::optional<WorkspaceIdentity> identity = leased_identity(store, workspace_key);
  if (!identity) throw workspace_untrusted_error();
  return acquire_workspace_lease(store, *identity);
}

}  // namespace qv
