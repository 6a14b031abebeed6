// The agent's commands and clean-ups through the application: the calling
// window decides, a window's close and a trust revocation settle what it owns.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "codex/codex_manager.h"
#include "commands/workspace_trust/teardown.h"
#include "shell/window_events.h"
#include "state/app_state.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

class CodexCommandsTest : public AppFixture {
 protected:
  CodexManager& codex() { return *app_->state->get<CodexManager>(); }

  // A tool's approval owned by `window`; its answer arrives in the future.
  OneShot<bool>::Future pending(const std::string& id, const std::string& window,
                                std::optional<std::string> lease_key = std::nullopt) {
    auto [promise, future] = OneShot<bool>::make();
    PendingCodexApproval approval;
    approval.variant = PendingCodexApproval::Variant::ToolCall;
    approval.owner_label = window;
    approval.lease_key = std::move(lease_key);
    approval.reply = promise;
    codex().approvals.lock()->emplace(id, std::move(approval));
    return std::move(future);
  }
};

TEST_F(CodexCommandsTest, RespondingToAnApproval) {
  auto plain = pending("a1", "main");
  auto lapsed = pending("a2", "main", std::string("never-leased"));
  auto elsewhere = pending("a3", "workspace-1");

  EXPECT_EQ(error("codex_respond_approval", Json{{"approvalId", "a3"}, {"approved", true}})["kind"],
            "permission_denied");
  EXPECT_EQ(ok("codex_respond_approval", Json{{"approvalId", "a1"}, {"approved", true}}), Json(nullptr));
  EXPECT_EQ(plain.wait_for(1s), std::optional<bool>(true));
  const Json refused = error("codex_respond_approval", Json{{"approvalId", "a1"}, {"approved", true}});
  EXPECT_EQ(refused["kind"], "not_found");
  EXPECT_EQ(refused["message"], "\"aprovação do Codex\" não foi encontrado.");

  // A yes on a workspace without trust is a no, and says so.
  EXPECT_EQ(error("codex_respond_approval", Json{{"approvalId", "a2"}, {"approved", true}})["kind"],
            "workspace_untrusted");
  EXPECT_EQ(lapsed.wait_for(1s), std::optional<bool>(false));
  EXPECT_EQ(ok("codex_respond_approval", Json{{"approvalId", "a3"}, {"approved", false}}, "workspace-1"),
            Json(nullptr));
  EXPECT_EQ(elsewhere.wait_for(1s), std::optional<bool>(false));
}

TEST_F(CodexCommandsTest, InterruptingAnotherWindowsConversationIsRefused) {
  record_codex_conversation_owner(codex(), "t1", "workspace-1", std::nullopt, false);
  const Json refused = error("codex_interrupt", Json{{"threadId", "t1"}, {"turnId", "u1"}});
  EXPECT_EQ(refused["kind"], "permission_denied");
  EXPECT_EQ(refused["message"], "Permissão negada ao acessar \"conversa do Codex pertencente a outra janela\".");
  EXPECT_FALSE(codex().process);
}

TEST_F(CodexCommandsTest, AClosedWindowsApprovalsAndPoliciesGo) {
  record_codex_conversation_owner(codex(), "t1", "workspace-1", std::nullopt, false);
  record_codex_conversation_owner(codex(), "t2", "main", std::nullopt, false);
  auto closing = pending("a1", "workspace-1");
  auto staying = pending("a2", "main");
  cleanup_closed_window(*app_, "workspace-1");
  EXPECT_EQ(closing.wait_for(5s), std::optional<bool>(false));
  EXPECT_TRUE(eventually([&] { return !codex_policy_of(codex(), "t1"); }));
  EXPECT_TRUE(codex_policy_of(codex(), "t2"));
  EXPECT_EQ(codex().approvals.lock()->size(), 1u);
  ASSERT_TRUE(eventually([&] { return events("codex://approval-resolved").size() == 1; }));
  EXPECT_EQ(events("codex://approval-resolved")[0].window, "workspace-1");
  // No turn ran there, so no program was started for the clean-up.
  EXPECT_FALSE(codex().process);
}

TEST_F(CodexCommandsTest, RevokingTrustSettlesTheWorkspacesApprovalsAndTurns) {
  auto revoked = pending("a1", "main", std::string("w-1"));
  auto kept = pending("a2", "main", std::string("w-2"));
  {
    auto turns = codex().turns.lock();
    turns->running["w-1"].insert({"t1", "u1"});
    turns->running["w-2"].insert({"t2", "u2"});
  }
  // Interrupting the taken turn needs the program, which is not there; the
  // teardown still completes the rest.
  CodexManager::Locations nowhere;
  nowhere.override_path = "/nonexistent/codex";
  nowhere.shipped_version = "0.159.2";
  codex().set_locations(nowhere);
  on_main([&] { revoke_workspace_trust_teardown(*app_, *app_->state, {"w-1"}); });
  EXPECT_EQ(revoked.wait_for(1s), std::optional<bool>(false));
  EXPECT_EQ(codex().approvals.lock()->size(), 1u);
  const auto turns = *codex().turns.lock();
  EXPECT_FALSE(turns.running.contains("w-1"));
  EXPECT_TRUE(turns.running.contains("w-2"));
  EXPECT_EQ(events("codex://approval-resolved").size(), 1u);
}

}  // namespace
}  // namespace qv::test
