#include <gtest/gtest.h>

#include "commands/workspace_trust/workspace_trust_commands.h"
#include "logging/log.h"
#include "place/handle.h"
#include "recording_owners.h"
#include "shell/shell_fixture.h"
#include "trust_fixture.h"
#include "workspace_trust/lease.h"

namespace qv {
namespace {

CommandTable trust_commands() {
  CommandTable table;
  register_workspace_trust_commands(table);
  return table;
}

Json local(const std::filesystem::path& path) { return Json{{"kind", "local"}, {"path", path.string()}}; }

class TrustCommands : public test::ShellFixture {
 protected:
  TrustCommands() : ShellFixture(trust_commands()) {}

  void SetUp() override { use_store(load_workspace_trust_store(dir_ / "data")); }

  void use_store(std::shared_ptr<WorkspaceTrustStore> store) {
    app_.state = std::make_shared<AppState>();
    app_.state->set<WorkspaceTrustStore>(std::move(store));
    owners_->register_on(trust(), owners_);
  }

  WorkspaceTrustStore& trust() { return *app_.state->get<WorkspaceTrustStore>(); }
  std::filesystem::path folder(const std::string& name) {
    std::filesystem::create_directories(dir_ / "ws" / name);
    return dir_ / "ws" / name;
  }
  std::filesystem::path trust_file() const { return dir_ / "data" / "workspace_trust.json"; }

  test::Answer with_descriptor(const std::string& command, const Json& descriptor) {
    return call(command, Json{{"descriptor", descriptor}});
  }
  // The lease a feature would hold for a folder.
  WorkspaceTrustLease lease_for(const std::filesystem::path& path) {
    return require_place_trust(*app_.state->get<WorkspaceTrustStore>(), Place::local(path.string()));
  }
  std::vector<std::string> stopped_task_workspaces() const {
    std::vector<std::string> out;
    for (const std::string& entry : owners_->log()) {
      if (entry.rfind("tasks:", 0) == 0) out.push_back(entry.substr(6));
    }
    return out;
  }

  std::shared_ptr<test::RecordingOwners> owners_ = std::make_shared<test::RecordingOwners>();
};

TEST_F(TrustCommands, GrantStoresTheDecisionAndAnswersItsStatus) {
  const auto granted = with_descriptor("workspace_trust_grant", local(folder("app")));
  ASSERT_TRUE(granted.ok) << granted.value.dump();
  const std::string canonical = std::filesystem::canonical(folder("app")).string();
  EXPECT_EQ(granted.value["state"], "trusted");
  EXPECT_EQ(granted.value["canonicalPath"], canonical);
  EXPECT_EQ(granted.value["decisionWorkspaceId"], granted.value["workspaceId"]);
  EXPECT_EQ(granted.value["workspaceId"], workspace_identity_hash({"local", canonical}));
  EXPECT_TRUE(std::filesystem::exists(trust_file()));
  EXPECT_TRUE(owners_->log().empty());

  const auto inner = with_descriptor("workspace_trust_status", local(folder("app/src")));
  ASSERT_TRUE(inner.ok);
  EXPECT_EQ(inner.value["state"], "trusted");
  EXPECT_EQ(inner.value["decisionWorkspaceId"], granted.value["workspaceId"]);
  EXPECT_NE(inner.value["workspaceId"], granted.value["workspaceId"]);

  const auto listed = call("workspace_trust_list");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0], granted.value);
}

TEST_F(TrustCommands, RestrictingAFolderStopsWhatRunsBelowItDespiteTheirOwnTrust) {
  with_descriptor("workspace_trust_grant", local(folder("w/sub")));
  with_descriptor("workspace_trust_grant", local(folder("w")));
  const auto sub = lease_for(folder("w/sub"));
  const auto restricted = with_descriptor("workspace_trust_open_restricted", local(folder("w")));
  ASSERT_TRUE(restricted.ok) << restricted.value.dump();
  EXPECT_EQ(restricted.value["state"], "restricted");
  EXPECT_EQ(stopped_task_workspaces(), std::vector<std::string>{sub.workspace_id});
  EXPECT_THROW(check_workspace_trust(trust(), sub), AppError);
}

TEST_F(TrustCommands, GrantingARestrictedWorkspaceStopsNothing) {
  with_descriptor("workspace_trust_open_restricted", local(folder("r")));
  const auto granted = with_descriptor("workspace_trust_grant", local(folder("r")));
  EXPECT_EQ(granted.value["state"], "trusted");
  EXPECT_TRUE(owners_->log().empty());
}

TEST_F(TrustCommands, RevokeAnswersWhetherADecisionWasRemoved) {
  const auto unknown = call("workspace_trust_revoke", Json{{"workspaceId", "nope"}});
  ASSERT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.value, false);
  EXPECT_FALSE(std::filesystem::exists(trust_file()));
  EXPECT_TRUE(owners_->log().empty());

  const auto granted = with_descriptor("workspace_trust_grant", local(folder("app")));
  const auto lease = lease_for(folder("app"));
  const auto revoked = call("workspace_trust_revoke", Json{{"workspaceId", granted.value["workspaceId"]}});
  ASSERT_TRUE(revoked.ok);
  EXPECT_EQ(revoked.value, true);
  // Everything was told to stop before the answer came.
  EXPECT_EQ(stopped_task_workspaces(), std::vector<std::string>{lease.workspace_id});
  EXPECT_THROW(check_workspace_trust(trust(), lease), AppError);
  EXPECT_EQ(with_descriptor("workspace_trust_status", local(folder("app"))).value["state"], "unknown");
}

TEST_F(TrustCommands, GrantPast200TearsDownTheEvictedWorkspace) {
  std::vector<WorkspaceTrustRecord> records;
  records.push_back(test::record_for(test::local_identity(std::filesystem::canonical(folder("old")).string()),
                                     test::kTrusted, test::stamp(0)));
  for (int i = 1; i < 200; ++i) {
    records.push_back(test::record_for(test::local_identity("/w/" + std::to_string(i)), test::kTrusted, test::stamp(i)));
  }
  test::write_file(trust_file(), test::trust_file_text(records));
  use_store(load_workspace_trust_store(dir_ / "data"));
  const auto old = lease_for(folder("old"));
  ASSERT_TRUE(with_descriptor("workspace_trust_grant", local(folder("new"))).ok);
  EXPECT_EQ(stopped_task_workspaces(), std::vector<std::string>{old.workspace_id});
}

TEST_F(TrustCommands, TeardownFailureFailsTheCommandButTheDecisionStands) {
  with_descriptor("workspace_trust_grant", local(folder("app")));
  const auto lease = lease_for(folder("app"));
  owners_->failing = {"local:" + lease.workspace_id};
  log::Capture capture;
  const auto restricted = with_descriptor("workspace_trust_open_restricted", local(folder("app")));
  ASSERT_FALSE(restricted.ok);
  EXPECT_EQ(restricted.value["kind"], "internal");
  EXPECT_NE(restricted.value["message"].get<std::string>().find("terminais locais"), std::string::npos);
  EXPECT_EQ(stopped_task_workspaces(), std::vector<std::string>{lease.workspace_id});
  EXPECT_EQ(with_descriptor("workspace_trust_status", local(folder("app"))).value["state"], "restricted");
}

TEST_F(TrustCommands, ReadOnlyStoreRefusesChangesAndKnowsNoDecision) {
  test::write_file(trust_file(), R"({"schemaVersion": 2, "entries": []})");
  log::Capture capture;
  use_store(load_workspace_trust_store(dir_ / "data"));
  const std::string reason = "O arquivo de confiança de workspaces usa schemaVersion 2, mas esta versão suporta até 1.";

  const auto listed = call("workspace_trust_list");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value, Json::array());

  // The status refuses before resolving, even a folder that does not exist.
  const auto status = with_descriptor("workspace_trust_status", local(dir_ / "missing"));
  EXPECT_EQ(status.value["kind"], "validation");
  EXPECT_EQ(status.value["message"], reason);
  // A grant resolves first, so an unresolvable folder reports that.
  EXPECT_EQ(with_descriptor("workspace_trust_grant", local(dir_ / "missing")).value["kind"], "not_found");
  EXPECT_EQ(with_descriptor("workspace_trust_grant", local(folder("app"))).value["message"], reason);
  EXPECT_EQ(with_descriptor("workspace_trust_open_restricted", local(folder("app"))).value["message"], reason);
  EXPECT_EQ(call("workspace_trust_revoke", Json{{"workspaceId", "x"}}).value["message"], reason);
  EXPECT_EQ(test::read_file(trust_file()), R"({"schemaVersion": 2, "entries": []})");
}

TEST_F(TrustCommands, ArgumentsAreDecodedBeforeTheBodyRuns) {
  const auto missing = call("workspace_trust_grant");
  EXPECT_FALSE(missing.ok);
  ASSERT_TRUE(missing.value.is_string());
  EXPECT_NE(missing.value.get<std::string>().find("invalid args `descriptor` for command `workspace_trust_grant`"),
            std::string::npos);
  const auto bad_kind = with_descriptor("workspace_trust_status", Json{{"kind", "SSH"}, {"path", "/"}});
  EXPECT_EQ(bad_kind.value, "invalid args `descriptor` for command `workspace_trust_status`: unknown variant `SSH`, "
                            "expected `local` or `ssh`");
  const auto bad_id = call("workspace_trust_revoke", Json{{"workspaceId", 5}});
  EXPECT_TRUE(bad_id.value.is_string());
  const auto blank_ssh = with_descriptor("workspace_trust_grant", Json{{"kind", "ssh"}, {"sessionId", " "}, {"path", "/"}});
  EXPECT_EQ(blank_ssh.value["message"], "Sessão e caminho SSH são obrigatórios para identificar o workspace.");
  EXPECT_FALSE(std::filesystem::exists(trust_file()));
}

// The application's start-up builds the store in its place, read-only when the
// file asks for it.
class TrustStartUp : public test::ShellFixture {};

TEST_F(TrustStartUp, LoadAppStateBuildsTheTrustStore) {
  test::write_file(dir_ / "workspace_trust.json", R"({"schemaVersion": 3, "entries": []})");
  log::Capture capture;
  setup();
  ASSERT_TRUE(app_.state->get<WorkspaceTrustStore>());
  EXPECT_EQ(app_.state->get<WorkspaceTrustStore>()->path(), dir_ / "workspace_trust.json");
  EXPECT_TRUE(app_.state->get<WorkspaceTrustStore>()->read_only_reason().has_value());
}

}  // namespace
}  // namespace qv
