#include "workspace_trust/records.h"

namespace qv {
namespace {

WorkspaceTrustState state_of(WorkspaceTrustDecision decision) {
  return decision == WorkspaceTrustDecision::Trusted ? WorkspaceTrustState::Trusted : WorkspaceTrustState::Restricted;
}

}  // namespace

WorkspaceTrustRecord make_trust_record(const WorkspaceIdentity& identity, WorkspaceTrustDecision decision,
                                       std::string updated_at) {
  return WorkspaceTrustRecord{identity, decision, std::move(updated_at)};
}

WorkspaceTrustStatus trust_status_from_identity(const WorkspaceIdentity& identity,
                                                const WorkspaceTrustRecord* applying) {
  WorkspaceTrustStatus status;
  status.workspace_id = identity.workspace_id;
  status.kind = identity.kind;
  status.canonical_path = identity.canonical_path;
  status.display_name = identity.display_name;
  status.endpoint = identity.endpoint;
  status.host_key_type = identity.host_key_type;
  status.host_fingerprint = identity.host_fingerprint;
  if (applying) {
    status.decision_workspace_id = applying->workspace_id;
    status.state = state_of(applying->decision);
    status.updated_at = applying->updated_at;
  } else {
    status.decision_workspace_id = identity.workspace_id;
    status.state = WorkspaceTrustState::Unknown;
  }
  return status;
}

// A stored decision is the decision that applies to its own workspace.
WorkspaceTrustStatus trust_status_from_record(const WorkspaceTrustRecord& record) {
  return trust_status_from_identity(record, &record);
}

// std::string compares as unsigned bytes, a prefix first: UTF-8 byte order.
bool newer_first(const WorkspaceTrustRecord& a, const WorkspaceTrustRecord& b) {
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  return a.workspace_id < b.workspace_id;
}

bool newer_first(const WorkspaceTrustStatus& a, const WorkspaceTrustStatus& b) {
  if (a.updated_at.has_value() != b.updated_at.has_value()) return a.updated_at.has_value();
  if (a.updated_at && *a.updated_at != *b.updated_at) return *a.updated_at > *b.updated_at;
  return a.workspace_id < b.workspace_id;
}

}  // namespace qv
