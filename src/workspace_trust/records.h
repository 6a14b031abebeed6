// The stored trust decisions ("workspace_trust.json"), the file's root and the
// status the trust commands return, with their JSON forms: every key written,
// always, in declaration order, an absent optional text as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/decode.h"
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
struct qv::json::Codec<qv::WorkspaceTrustDecision> : qv::json::Enum<qv::WorkspaceTrustDecision> {
  static constexpr std::string_view name = "WorkspaceTrustDecision";
  static constexpr std::array variants{
      std::pair{qv::WorkspaceTrustDecision::Trusted, std::string_view("trusted")},
      std::pair{qv::WorkspaceTrustDecision::Restricted, std::string_view("restricted")}};
};

template <>
struct qv::json::Codec<qv::WorkspaceTrustState> : qv::json::Enum<qv::WorkspaceTrustState> {
  static constexpr std::string_view name = "WorkspaceTrustState";
  static constexpr std::array variants{std::pair{qv::WorkspaceTrustState::Unknown, std::string_view("unknown")},
                                       std::pair{qv::WorkspaceTrustState::Trusted, std::string_view("trusted")},
                                       std::pair{qv::WorkspaceTrustState::Restricted, std::string_view("restricted")}};
};

namespace qv::json {

// Stored records and the file's root are objects only: the positional array
// form other records accept is refused here.
template <class T>
struct ObjectRecord : Record<T> {
  static T decode(const Node& node) {
    if (!node.value().is_object()) node.invalid_type(Record<T>::expected());
    return Record<T>::decode(node);
  }
};

template <>
struct Codec<qv::WorkspaceTrustRecord> : ObjectRecord<qv::WorkspaceTrustRecord> {
  using R = qv::WorkspaceTrustRecord;
  static constexpr std::string_view name = "WorkspaceTrustRecord";
  static constexpr auto fields = std::tuple{
      Field{"workspaceId", &R::workspace_id},
      Field{"kind", &R::kind},
      Field{"canonicalPath", &R::canonical_path},
      Field{"canonicalKey", &R::canonical_key},
      Field{"displayName", &R::display_name},
      Field{"profileId", &R::profile_id},
      Field{"endpointKey", &R::endpoint_key},
      Field{"endpoint", &R::endpoint},
      Field{"hostKeyType", &R::host_key_type},
      Field{"hostFingerprint", &R::host_fingerprint},
      Field{"decision", &R::decision},
      Field{"updatedAt", &R::updated_at},
  };
};

template <>
struct Codec<qv::WorkspaceTrustData> : ObjectRecord<qv::WorkspaceTrustData> {
  using R = qv::WorkspaceTrustData;
  static constexpr std::string_view name = "WorkspaceTrustData";
  static constexpr auto fields = std::tuple{
      Field{"schemaVersion", &R::schema_version},
      Field{"entries", &R::entries},
  };
};

template <>
struct Codec<qv::WorkspaceTrustStatus> : Record<qv::WorkspaceTrustStatus> {
  using R = qv::WorkspaceTrustStatus;
  static constexpr std::string_view name = "WorkspaceTrustStatus";
  static constexpr auto fields = std::tuple{
      Field{"workspaceId", &R::workspace_id},
      Field{"decisionWorkspaceId", &R::decision_workspace_id},
      Field{"kind", &R::kind},
      Field{"canonicalPath", &R::canonical_path},
      Field{"displayName", &R::display_name},
      Field{"endpoint", &R::endpoint},
      Field{"hostKeyType", &R::host_key_type},
      Field{"hostFingerprint", &R::host_fingerprint},
      Field{"state", &R::state},
      Field{"updatedAt", &R::updated_at},
  };
};

}  // namespace qv::json
