#include <gtest/gtest.h>

#include <thread>

#include "place/handle.h"
#include "support/scope_exit.h"
#include "trust_fixture.h"
#include "workspace_trust/lease.h"

namespace qv {
namespace {

using test::kRestricted;
using test::kTrusted;
using test::local_identity;
using test::ssh_identity;

bool untrusted(const std::function<void()>& action) {
  try {
    action();
  } catch (const AppError& error) {
    EXPECT_EQ(error, workspace_untrusted_error());
    return true;
  }
  return false;
}

class TrustLeases : public ::testing::Test {
 protected:
  void SetUp() override {
    owned_ = load_workspace_trust_store(dir_.path());
    store_ = owned_.get();
    store_->set_ssh_identity_resolver(sessions_);
  }
  TrustDecisionChange grant(const WorkspaceIdentity& identity) {
    return record_workspace_trust_decision(*store_, identity, kTrusted);
  }

  test::TempDir dir_;
  std::shared_ptr<WorkspaceTrustStore> owned_;
  WorkspaceTrustStore* store_ = nullptr;
  std::shared_ptr<test::FakeSessions> sessions_ = std::make_shared<test::FakeSessions>();
};

TEST_F(TrustLeases, FolderUnderATrustedParentGetsALeaseRootedThere) {
  grant(ssh_identity("/srv"));
  const auto lease = acquire_workspace_lease(*store_, ssh_identity("/srv/app"));
  EXPECT_EQ(lease.trust_root, "/srv");
  EXPECT_EQ(lease.workspace_id, ssh_identity("/srv/app").workspace_id);
  EXPECT_EQ(lease.generation, 1u);
  EXPECT_NO_THROW(check_workspace_trust(*store_, lease));
}

TEST_F(TrustLeases, UnknownAndRestrictedWorkspacesGetNoLeaseAndNoEntry) {
  record_workspace_trust_decision(*store_, local_identity("/r"), kRestricted);
  EXPECT_TRUE(untrusted([&] { acquire_workspace_lease(*store_, local_identity("/u")); }));
  EXPECT_TRUE(untrusted([&] { acquire_workspace_lease(*store_, local_identity("/r/sub")); }));
  EXPECT_TRUE(store_->leases().lock()->empty());
}

TEST_F(TrustLeases, RevocationEndsEveryLeaseOfTheWorkspaceForGood) {
  const auto granted = grant(local_identity("/w"));
  const auto first = acquire_workspace_lease(*store_, local_identity("/w"));
  const auto second = acquire_workspace_lease(*store_, local_identity("/w"));
  EXPECT_EQ(first.generation, second.generation);
  EXPECT_EQ(first.token.fd(), second.token.fd());
  EXPECT_TRUE(find_workspace_lease(*store_, first.workspace_id));

  remove_workspace_trust_decision(*store_, granted.status.workspace_id);
  EXPECT_TRUE(first.token.is_cancelled());
  EXPECT_TRUE(second.token.is_cancelled());
  EXPECT_TRUE(untrusted([&] { check_workspace_trust(*store_, first); }));
  EXPECT_FALSE(find_workspace_lease(*store_, first.workspace_id));

  grant(local_identity("/w"));
  const auto renewed = acquire_workspace_lease(*store_, local_identity("/w"));
  EXPECT_EQ(renewed.generation, 2u);
  EXPECT_FALSE(renewed.token.is_cancelled());
  EXPECT_NO_THROW(check_workspace_trust(*store_, renewed));
  EXPECT_TRUE(untrusted([&] { check_workspace_trust(*store_, second); }));
}

TEST_F(TrustLeases, CheckReevaluatesTheDecisionThatAppliesNow) {
  grant(local_identity("/a"));
  const auto lease = acquire_workspace_lease(*store_, local_identity("/a/b"));
  // A restricted decision on a sibling revokes nothing here.
  record_workspace_trust_decision(*store_, local_identity("/a/c"), kRestricted);
  EXPECT_NO_THROW(check_workspace_trust(*store_, lease));
  record_workspace_trust_decision(*store_, local_identity("/a/b"), kRestricted);
  EXPECT_TRUE(untrusted([&] { check_workspace_trust(*store_, lease); }));
  // A lease that never reached the table is not current either.
  WorkspaceTrustLease forged = lease;
  forged.token = CancellationToken();
  forged.workspace_id = "forged";
  forged.identity = local_identity("/a");
  EXPECT_TRUE(untrusted([&] { check_workspace_trust(*store_, forged); }));
}

TEST_F(TrustLeases, AgentLeaseNeedsAFeatureToHaveLeasedTheWorkspaceFirst) {
  const WorkspaceIdentity w = local_identity("/w");
  grant(w);
  EXPECT_TRUE(untrusted([&] { acquire_agent_workspace_lease(*store_, w.workspace_id); }));
  EXPECT_FALSE(find_workspace_lease(*store_, w.workspace_id));
  acquire_workspace_lease(*store_, w);
  const auto lease = acquire_agent_workspace_lease(*store_, w.workspace_id);
  EXPECT_EQ(lease.identity, w);
  EXPECT_NO_THROW(check_workspace_trust(*store_, lease));
}

TEST_F(TrustLeases, RequireResolvesTheDescriptorFirst) {
  test::TempDir folder;
  EXPECT_TRUE(untrusted([&] { require_place_trust(*store_, Place::local(folder.path().string())); }));
  try {
    require_place_trust(*store_, Place::local((folder / "missing").string()));
    FAIL() << "leased";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::NotFound);
  }
  const auto identity = resolve_place_identity(*store_, Place::local(folder.path().string()));
  grant(identity);
  const auto lease = require_place_trust(*store_, Place::local(folder.path().string() + "/"));
  EXPECT_EQ(lease.identity, identity);
}

TEST_F(TrustLeases, GitTargetsFindTheirSessionAndWorkspace) {
  sessions_->add("s-other-window", test::facts("p1")).owner_window = "w2";
  sessions_->add("s-main", test::facts("p1")).owner_window = "main";
  auto& idle = sessions_->add("s-idle", test::facts("p2"));
  idle.connected = false;
  grant(ssh_identity("/srv"));

  std::optional<std::string> session;
  const auto any_window = require_place_trust(*store_, Place::ssh_profile("p1", "/srv/repo"), &session);
  EXPECT_EQ(any_window.identity.canonical_path, "/srv/repo");
  EXPECT_EQ(sessions_->channel("s-other-window")->realpath_calls, 1);
  EXPECT_EQ(session, "s-other-window");

  require_place_trust(*store_, Place::ssh_profile(WindowProfileKey{"main", "p1"}, "/srv/repo2"), &session);
  EXPECT_EQ(sessions_->channel("s-main")->realpath_calls, 1);
  EXPECT_EQ(session, "s-main");

  struct Case {
    std::string profile_id;
    std::string window;
    AppErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"p2", "", AppErrorKind::NotFound, "\"sessão SSH\" não foi encontrado."},
      {"p3", "", AppErrorKind::NotFound, "\"sessão SSH\" não foi encontrado."},
      {"p1", "w3", AppErrorKind::NotFound, "\"sessão SSH\" não foi encontrado."},
      // Window and profile are compared whole; no joined spelling finds a session.
      {std::string("main\0p1", 7), "", AppErrorKind::NotFound, "\"sessão SSH\" não foi encontrado."},
      {"p1", std::string("a\0main", 6), AppErrorKind::NotFound, "\"sessão SSH\" não foi encontrado."},
  };
  for (const Case& c : cases) {
    session = "left over";
    try {
      require_place_trust(*store_, Place::ssh_profile(WindowProfileKey{c.window, c.profile_id}, "/srv/repo"),
                          &session);
      ADD_FAILURE() << "resolved";
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind, c.kind);
      EXPECT_EQ(error.message, c.message);
      EXPECT_FALSE(session) << "no session is reported for a refused target";
    }
  }
  // The session found went away, or now serves another profile.
  for (const auto& [recorded, message] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "\"sessão SSH\" não foi encontrado."},
           {"p9", "O alvo Git não corresponde à sessão SSH ativa."}}) {
    sessions_->profile_override = recorded;
    try {
      require_place_trust(*store_, Place::ssh_profile("p1", "/srv/repo"));
      ADD_FAILURE() << "resolved";
    } catch (const AppError& error) {
      EXPECT_EQ(error.message, message);
    }
  }
  sessions_->profile_override.reset();
  EXPECT_TRUE(untrusted([&] { require_place_trust(*store_, Place::ssh_profile("p1", "/etc")); }));

  test::TempDir folder;
  EXPECT_TRUE(untrusted([&] { require_place_trust(*store_, Place::local(folder.path().string())); }));
}

// Leases acquired while a restriction lands either fail or are revoked by it:
// none keeps a live token once the restriction is in force. Each thread's
// last lease is the one that may have slipped between the decision change and
// the revocation.
TEST_F(TrustLeases, AcquisitionRacingARestrictionNeverKeepsALiveToken) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 40; ++round) {
    const WorkspaceIdentity w = local_identity("/race/" + std::to_string(round));
    grant(w);
    std::atomic<bool> stop{false};
    std::vector<std::optional<WorkspaceTrustLease>> last(kThreads);
    std::vector<std::thread> threads;
    test::ScopeExit stop_threads([&] {
      stop = true;
      for (auto& thread : threads) thread.join();
    });
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!stop) {
          try {
            last[t] = acquire_workspace_lease(*store_, w);
          } catch (const AppError&) {
          }
        }
      });
    }
    record_workspace_trust_decision(*store_, w, kRestricted);
    stop_threads.now();
    for (const auto& lease : last) {
      if (!lease) continue;
      EXPECT_TRUE(lease->token.is_cancelled()) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace qv
