#include <gtest/gtest.h>

#include "app/application.h"
#include "commands/workspace_trust/teardown.h"
#include "logging/log.h"
#include "platform/fake_host.h"
#include "profiles/startup_settle.h"
#include "recording_owners.h"
#include "shell/shell_fixture.h"
#include "shell/app.h"
#include "support/temp_dir.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

class Teardown : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.set<WorkspaceTrustStore>(load_workspace_trust_store(dir_.path()));
    owners_->register_on(*state_.get<WorkspaceTrustStore>(), owners_);
    owners_->channels["a"] = {{"s1", "c1"}, {"s2", "c2"}};
    owners_->channels["b"] = {{"s1", "c3"}};
    owners_->test_processes["a"] = {"test-a"};
    owners_->task_processes["a"] = {"task-a1", "task-a2"};
    owners_->turns["a"] = {{"conv", "turn1"}, {"conv", "turn2"}};
  }

  std::vector<std::pair<std::string, Json>> events() const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& event : host_.events()) {
      EXPECT_EQ(event.window, "*");
      out.emplace_back(event.name, event.payload);
    }
    return out;
  }

  static std::vector<std::string> full_sequence() {
    return {"local:a",   "local:b",        "channels:a",      "channels:b",      "debug:a",
            "tests:a",   "stop:test-a",    "tasks:a",         "stop:task-a1",    "stop:task-a2",
            "lsp:a",     "processes:a",    "approvals:a",     "turns:a",         "interrupt:conv/turn1",
            "interrupt:conv/turn2", "debug:b", "tests:b",     "tasks:b",         "lsp:b",
            "processes:b", "approvals:b",  "turns:b"};
  }

  test::TempDir dir_;
  FakeHost host_;
  App app_{host_, CommandTable{}};
  AppState state_;
  std::shared_ptr<test::RecordingOwners> owners_ = std::make_shared<test::RecordingOwners>();
};

TEST_F(Teardown, StopsTerminalsOfAllIdsFirstThenEachWorkspaceInTurn) {
  revoke_workspace_trust_teardown(app_, state_, {"a", "b"});
  EXPECT_EQ(owners_->log(), full_sequence());
  const auto sent = events();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].first, "ssh://channelClosed");
  EXPECT_EQ(sent[0].second.dump(), R"({"sessionId":"s1","channelId":"c1"})");
  EXPECT_EQ(sent[1].second["channelId"], "c2");
  EXPECT_EQ(sent[2].second["channelId"], "c3");
}

TEST_F(Teardown, AFailureStopsNothingElseAndIsReported) {
  owners_->failing = {"local:a", "channels:b", "stop:task-a1", "interrupt:conv/turn1"};
  log::Capture capture;
  try {
    revoke_workspace_trust_teardown(app_, state_, {"a", "b"});
    FAIL() << "no failure reported";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Internal);
    EXPECT_EQ(error.message,
              "A decisão de confiança foi aplicada, mas não foi possível encerrar tudo o que rodava no workspace: "
              "terminais locais, canais de terminal SSH, tarefas.");
  }
  EXPECT_EQ(owners_->log(), full_sequence());
  EXPECT_EQ(events().size(), 2u);
  // The failed interrupt is dropped without a word.
  const auto failures = capture.with_message("falha ao encerrar recurso de workspace revogado");
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(*failures[1].field("workspaceId"), "b");
  EXPECT_EQ(*failures[1].field("error"), "lock de sessões SSH envenenado");
}

TEST_F(Teardown, NothingToStopTouchesNothing) {
  revoke_workspace_trust_teardown(app_, state_, {});
  EXPECT_TRUE(owners_->log().empty());
  revoke_workspace_trust_teardown(app_, state_, {"idle"});
  EXPECT_TRUE(events().empty());
}

TEST_F(Teardown, OwnersNotBuiltOrGoneAreSkipped) {
  AppState bare;
  bare.set<WorkspaceTrustStore>(load_workspace_trust_store(dir_ / "other"));
  EXPECT_NO_THROW(revoke_workspace_trust_teardown(app_, bare, {"a"}));

  // Only the process supervisor remains: the pids of tests and tasks have no
  // owner to come from, the workspace's own processes still stop.
  auto processes = std::make_shared<test::RecordingOwners>();
  bare.get<WorkspaceTrustStore>()->revocation_stages().add(dev_process_revocation_stage(processes));
  {
    auto gone = std::make_shared<test::RecordingOwners>();
    bare.get<WorkspaceTrustStore>()->revocation_stages().add(local_terminal_revocation_stage(gone));
  }
  revoke_workspace_trust_teardown(app_, bare, {"a"});
  EXPECT_EQ(processes->log(), std::vector<std::string>{"processes:a"});
}

// Built by the application, every owner of leased work adds its one stage:
// the terminals and channels of all workspaces go first, the six others run
// workspace by workspace.
class ApplicationStages : public test::ShellFixture {
 protected:
  ApplicationStages() : ShellFixture(application_commands()) { test::make_startup_closures_due(); }
  ~ApplicationStages() override { test::settle_main_loop(); }
};

TEST_F(ApplicationStages, EveryOwnerOfLeasedWorkAddsItsStage) {
  setup();
  ASSERT_TRUE(app_.state && app_.state->get<WorkspaceTrustStore>());
  std::vector<RevocationScope> scopes;
  int last = 0;
  for (const RevocationStage& stage : app_.state->get<WorkspaceTrustStore>()->revocation_stages().list()) {
    EXPECT_GT(stage.position, last);
    last = stage.position;
    scopes.push_back(stage.scope);
  }
  using enum RevocationScope;
  EXPECT_EQ(scopes, (std::vector<RevocationScope>{EveryWorkspace, EveryWorkspace, EachWorkspaceInTurn,
                                                  EachWorkspaceInTurn, EachWorkspaceInTurn, EachWorkspaceInTurn,
                                                  EachWorkspaceInTurn, EachWorkspaceInTurn}));
}

}  // namespace
}  // namespace qv
