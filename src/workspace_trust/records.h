// The stored trust decisions ("workspace_trust.json"), the file's root and the
// status the trust commands return, with their JSON forms: every key written,
// always, in declaration order, an absent optional text as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec_fwd.h"
#include "workspace_trust/identity.h"

namespace qv {

enum class WorkspaceTrustDecision : std::uint8_t { Trusted, Restricted };
enum class WorkspaceTrustState : std::uint8_t { Unknown, Trusted, Restricted };

inline constexpr std::uint32_t kWorkspaceTrustSchemaVersion = 1;

// A decision about a workspace: its identity, as resolved when the decision
// was made, plus the decision and its time.
struct WorkspaceTrustRecord : WorkspaceIdentity {
  WorkspaceTrustDecision decision = WorkspaceTrustDecision::Trusted;
  // RFC 3339 with milliseconds and "Z"; kept as text, never parsed.
  std::string updated_at;

  friend bool operator==(const WorkspaceTrustRecord&, const WorkspaceTrustRecord&) = default;
};

struct WorkspaceTrustData {
  std::uint32_t schema_version = kWorkspaceTrustSchemaVersion;
  std::vector<WorkspaceTrustRecord> entries;
};

struct WorkspaceTrustStatus {
  std::string workspace_id;
  // The stored decision that applies; the workspace's own id when none does.
  std::string decision_workspace_id;
  WorkspaceKind kind = WorkspaceKind::Local;
  std::string canonical_path;
  std::string display_name;
  std::optional<std::string> endpoint;
  std::optional<std::string> host_key_type;
  std::optional<std::string> host_fingerprint;
  WorkspaceTrustState state = WorkspaceTrustState::Unknown;
  std::optional<std::string> updated_at;

  friend bool operator==(const WorkspaceTrustStatus&, const WorkspaceTrustStatus&) = default;
};

// A decision for an identity, stamped with `updated_at`.
WorkspaceTrustRecord make_trust_record(const WorkspaceIdentity& identity, WorkspaceTrustDecision decision,
                                       std::string updated_at);

// The status of an identity given the stored decision that applies to it.
WorkspaceTrustStatus trust_status_from_identity(const WorkspaceIdentity& identity,
                                                const WorkspaceTrustRecord* applying);
// The status of a stored decision, about its own workspace.
WorkspaceTrustStatus trust_status_from_record(const WorkspaceTrustRecord& record);

// Newest first: the greater `updated_at` (bytes) first, then the smaller
// `workspace_id`; a status without `updated_at` after every one with it.
bool newer_first(const WorkspaceTrustRecord& a, const WorkspaceTrustRecord& b);
bool newer_first(const WorkspaceTrustStatus& a, const WorkspaceTrustStatus& b);

}  // namespace qv

template <>
struct qv::json::Codec<qv::WorkspaceTrustDecision> : qv::json::Declared<qv::WorkspaceTrustDecision> {};
QV_JSON_DECLARED(qv::WorkspaceTrustDecision)

template <>
struct qv::json::Codec<qv::WorkspaceTrustState> : qv::json::Declared<qv::WorkspaceTrustState> {};
QV_JSON_DECLARED(qv::WorkspaceTrustState)

template <>
struct qv::json::Codec<qv::WorkspaceTrustRecord> : qv::json::Declared<qv::WorkspaceTrustRecord> {};
QV_JSON_DECLARED(qv::WorkspaceTrustRecord)

template <>
struct qv::json::Codec<qv::WorkspaceTrustData> : qv::json::Declared<qv::WorkspaceTrustData> {};
QV_JSON_DECLARED(qv::WorkspaceTrustData)

template <>
struct qv::json::Codec<qv::WorkspaceTrustStatus> : qv::json::Declared<qv::WorkspaceTrustStatus> {};
QV_JSON_DECLARED(qv::WorkspaceTrustStatus)
