#include <gtest/gtest.h>

#include "json/decode.h"
#include "json/write.h"
#include "trust_fixture.h"

namespace qv {
namespace {

WorkspaceTrustRecord local_record(std::string id, std::string path, WorkspaceTrustDecision decision,
                                  std::string updated_at) {
  WorkspaceTrustRecord record;
  record.workspace_id = std::move(id);
  record.kind = WorkspaceKind::Local;
  record.canonical_path = path;
  record.canonical_key = path;
  record.display_name = std::move(path);
  record.decision = decision;
  record.updated_at = std::move(updated_at);
  return record;
}

TEST(TrustFile, IsWrittenNewestFirstWithEveryKey) {
  WorkspaceTrustRecord ssh = local_record("b1", "/srv/ção", test::kRestricted, "2026-03-01T12:34:56.000Z");
  ssh.kind = WorkspaceKind::Ssh;
  ssh.display_name = "u@h:22/srv/ção";
  ssh.profile_id = "p";
  ssh.endpoint_key = "u@h:22";
  ssh.endpoint = "u@h:22";
  ssh.host_key_type = "ssh-ed25519";
  ssh.host_fingerprint = "SHA256:x";
  const WorkspaceTrustRecord local = local_record("a1", "/home/u", test::kTrusted, "2026-03-01T12:00:00.001Z");

  test::TempDir dir;
  WorkspaceTrustStore store(dir / "workspace_trust.json", std::nullopt, {});
  save_workspace_trust_store(store, {{"a1", local}, {"b1", ssh}});
  EXPECT_EQ(test::read_file(dir / "workspace_trust.json"), R"({
  "schemaVersion": 1,
  "entries": [
    {
      "workspaceId": "b1",
      "kind": "ssh",
      "canonicalPath": "/srv/ção",
      "canonicalKey": "/srv/ção",
      "displayName": "u@h:22/srv/ção",
      "profileId": "p",
      "endpointKey": "u@h:22",
      "endpoint": "u@h:22",
      "hostKeyType": "ssh-ed25519",
      "hostFingerprint": "SHA256:x",
      "decision": "restricted",
      "updatedAt": "2026-03-01T12:34:56.000Z"
    },
    {
      "workspaceId": "a1",
      "kind": "local",
      "canonicalPath": "/home/u",
      "canonicalKey": "/home/u",
      "displayName": "/home/u",
      "profileId": null,
      "endpointKey": null,
      "endpoint": null,
      "hostKeyType": null,
      "hostFingerprint": null,
      "decision": "trusted",
      "updatedAt": "2026-03-01T12:00:00.001Z"
    }
  ]
})");

  save_workspace_trust_store(store, {});
  EXPECT_EQ(test::read_file(dir / "workspace_trust.json"), "{\n  \"schemaVersion\": 1,\n  \"entries\": []\n}");
}

TEST(TrustFile, OptionalKeysMayBeMissingOrNull) {
  const auto data = json::decode_text<WorkspaceTrustData>(R"({"entries": [
    {"workspaceId": "a", "kind": "local", "canonicalPath": "/a", "canonicalKey": "/a", "displayName": "/a",
     "decision": "trusted", "updatedAt": "whenever", "extra": {"x": [1]}},
    {"workspaceId": "a", "kind": "local", "canonicalPath": "/a", "canonicalKey": "/a", "displayName": "/a",
     "profileId": null, "endpointKey": null, "endpoint": null, "hostKeyType": null, "hostFingerprint": null,
     "decision": "trusted", "updatedAt": "whenever"}], "schemaVersion": 1, "note": true})");
  ASSERT_EQ(data.entries.size(), 2u);
  EXPECT_EQ(data.entries[0], data.entries[1]);
  EXPECT_EQ(data.entries[0].updated_at, "whenever");
}

struct ReadCase {
  const char* name;
  const char* root;  // with @ standing for a good record and the case's record
  const char* record;
  const char* reason_start;
};

class TrustFileRefusal : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TrustFileRefusal, FailsTheWholeFile) {
  const ReadCase& c = GetParam();
  const std::string good =
      R"({"workspaceId": "g", "kind": "local", "canonicalPath": "/g", "canonicalKey": "/g", "displayName": "/g", )"
      R"("decision": "trusted", "updatedAt": "t"})";
  std::string text = c.root;
  if (const auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, good + ", " + c.record);
  try {
    json::decode_text<WorkspaceTrustData>(text);
    FAIL() << "read " << text;
  } catch (const json::Error& error) {
    EXPECT_EQ(error.reason().rfind(c.reason_start, 0), 0u) << error.what();
    EXPECT_TRUE(error.position().has_value());
  }
}

constexpr const char* kRoot = R"({"schemaVersion": 1, "entries": [@]})";

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustFileRefusal,
    ::testing::Values(
        ReadCase{"NoDecision", kRoot,
                 R"({"workspaceId": "a", "kind": "local", "canonicalPath": "/a", "canonicalKey": "/a",
                     "displayName": "/a", "updatedAt": "t"})",
                 "missing field `decision`"},
        ReadCase{"FirstMissingInDeclarationOrder", kRoot,
                 R"({"kind": "local", "canonicalPath": "/a", "canonicalKey": "/a", "displayName": "/a",
                     "decision": "trusted"})",
                 "missing field `workspaceId`"},
        ReadCase{"KindInCapitals", kRoot,
                 R"({"workspaceId": "a", "kind": "SSH", "canonicalPath": "/a", "canonicalKey": "/a",
                     "displayName": "/a", "decision": "trusted", "updatedAt": "t"})",
                 "unknown variant `SSH`, expected `local` or `ssh`"},
        ReadCase{"DecisionCapitalised", kRoot,
                 R"({"workspaceId": "a", "kind": "local", "canonicalPath": "/a", "canonicalKey": "/a",
                     "displayName": "/a", "decision": "Trusted", "updatedAt": "t"})",
                 "unknown variant `Trusted`, expected `trusted` or `restricted`"},
        ReadCase{"DecisionTwice", kRoot,
                 R"({"workspaceId": "a", "kind": "local", "canonicalPath": "/a", "canonicalKey": "/a",
                     "displayName": "/a", "decision": "trusted", "decision": "trusted", "updatedAt": "t"})",
                 "duplicate field `decision`"},
        ReadCase{"NullTwice", kRoot,
                 R"({"workspaceId": "a", "kind": "local", "canonicalPath": "/a", "canonicalKey": "/a",
                     "displayName": "/a", "profileId": null, "profileId": null, "decision": "trusted",
                     "updatedAt": "t"})",
                 "duplicate field `profileId`"},
        ReadCase{"RequiredNull", kRoot,
                 R"({"workspaceId": null, "kind": "local", "canonicalPath": "/a", "canonicalKey": "/a",
                     "displayName": "/a", "decision": "trusted", "updatedAt": "t"})",
                 "invalid type: null, expected a string"},
        ReadCase{"RecordAsArray", kRoot, R"(["a", "local", "/a", "/a", "/a", null, null, null, null, null,
                     "trusted", "t"])",
                 "invalid type: sequence, expected struct WorkspaceTrustRecord"},
        ReadCase{"NegativeVersion", R"({"schemaVersion": -1, "entries": []})", "", "invalid value: integer `-1`"},
        ReadCase{"FractionalVersion", R"({"schemaVersion": 1.5, "entries": []})", "",
                 "invalid type: floating point `1.5`"},
        ReadCase{"VersionBeyond32Bits", R"({"schemaVersion": 4294967296, "entries": []})", "",
                 "invalid value: integer `4294967296`"},
        ReadCase{"NoEntries", R"({"schemaVersion": 1})", "", "missing field `entries`"},
        ReadCase{"NoVersionNorEntries", R"({})", "", "missing field `schemaVersion`"},
        ReadCase{"NullEntries", R"({"schemaVersion": 1, "entries": null})", "", "invalid type: null"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrustFile, OtherVersionsStillRead) {
  EXPECT_EQ(json::decode_text<WorkspaceTrustData>(R"({"schemaVersion": 0, "entries": []})").schema_version, 0u);
  EXPECT_EQ(json::decode_text<WorkspaceTrustData>(R"({"schemaVersion": 7, "entries": []})").schema_version, 7u);
}

TEST(TrustOrder, NewestFirstThenSmallerIdByBytes) {
  std::vector<WorkspaceTrustRecord> records = {
      local_record("b", "/b", test::kTrusted, "2026-01-01T00:00:00.000Z"),
      local_record("a", "/a", test::kTrusted, "2026-01-01T00:00:00.000Z"),
      local_record("z", "/z", test::kTrusted, "2026-01-02T00:00:00.000Z"),
      // Edited by hand: ordered by its bytes, a prefix first.
      local_record("c", "/c", test::kTrusted, "2026-01-01"),
      local_record("\xc3\xa9", "/e", test::kTrusted, "2026-01-01T00:00:00.000Z"),
  };
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return newer_first(a, b); });
  std::vector<std::string> ids;
  for (const auto& record : records) ids.push_back(record.workspace_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "a", "b", "\xc3\xa9", "c"}));

  std::vector<WorkspaceTrustStatus> statuses = {trust_status_from_identity(test::local_identity("/u"), nullptr),
                                                trust_status_from_record(records[4])};
  std::sort(statuses.begin(), statuses.end(), [](const auto& a, const auto& b) { return newer_first(a, b); });
  EXPECT_EQ(statuses.back().state, WorkspaceTrustState::Unknown);
}

TEST(TrustStatus, IsWrittenCompactWithNullsInOrder) {
  const WorkspaceIdentity inner = test::ssh_identity("/srv/app/src");
  const WorkspaceTrustRecord outer = make_trust_record(test::ssh_identity("/srv"), test::kTrusted, "T");
  const WorkspaceTrustStatus covered = trust_status_from_identity(inner, &outer);
  EXPECT_EQ(covered.decision_workspace_id, outer.workspace_id);
  EXPECT_EQ(covered.state, WorkspaceTrustState::Trusted);

  const WorkspaceIdentity local = test::local_identity("/w");
  EXPECT_EQ(json::write_compact(json::encode(trust_status_from_identity(local, nullptr))),
            R"({"workspaceId":")" + local.workspace_id + R"(","decisionWorkspaceId":")" + local.workspace_id +
                R"(","kind":"local","canonicalPath":"/w","displayName":"/w","endpoint":null,"hostKeyType":null,)"
                R"("hostFingerprint":null,"state":"unknown","updatedAt":null})");
}

}  // namespace
}  // namespace qv
