#include "workspace_trust/records.h"

#include "json/declared_forms.h"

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

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

// Stored records and the file's root are objects only: the positional array
// form other records accept is refused here.
template <class T, class Table>
struct ObjectRecord : Record<T, Table> {
  static T decode(const Node& node) {
    if (!node.value().is_object()) node.invalid_type(Record<T, Table>::expected());
    return Record<T, Table>::decode(node);
  }
};

template <>
struct JsonForm<qv::WorkspaceTrustRecord> {
  using Form = ObjectRecord<qv::WorkspaceTrustRecord, JsonForm>;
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
struct JsonForm<qv::WorkspaceTrustData> {
  using Form = ObjectRecord<qv::WorkspaceTrustData, JsonForm>;
  using R = qv::WorkspaceTrustData;
  static constexpr std::string_view name = "WorkspaceTrustData";
  static constexpr auto fields = std::tuple{
      Field{"schemaVersion", &R::schema_version},
      Field{"entries", &R::entries},
  };
};

template <>
struct JsonForm<qv::WorkspaceTrustDecision> {
  using Form = Enum<qv::WorkspaceTrustDecision, JsonForm>;
  static constexpr std::string_view name = "WorkspaceTrustDecision";
  static constexpr std::array variants{
      std::pair{qv::WorkspaceTrustDecision::Trusted, std::string_view("trusted")},
      std::pair{qv::WorkspaceTrustDecision::Restricted, std::string_view("restricted")}};
};

template <>
struct JsonForm<qv::WorkspaceTrustState> {
  using Form = Enum<qv::WorkspaceTrustState, JsonForm>;
  static constexpr std::string_view name = "WorkspaceTrustState";
  static constexpr std::array variants{std::pair{qv::WorkspaceTrustState::Unknown, std::string_view("unknown")},
                                       std::pair{qv::WorkspaceTrustState::Trusted, std::string_view("trusted")},
                                       std::pair{qv::WorkspaceTrustState::Restricted, std::string_view("restricted")}};
};

template <>
struct JsonForm<qv::WorkspaceTrustStatus> {
  using Form = Record<qv::WorkspaceTrustStatus, JsonForm>;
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

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::WorkspaceTrustDecision)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::WorkspaceTrustState)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::WorkspaceTrustStatus)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::WorkspaceTrustRecord)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::WorkspaceTrustData)

}  // namespace qv::json
