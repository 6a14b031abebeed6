#include <gtest/gtest.h>

#include <string>

#include "errors/app_error.h"
#include "git_fixture.h"
#include "git/detection.h"
#include "git/local_runner.h"
#include "git/repository_info.h"
#include "git/revalidation.h"
#include "local/local_paths.h"
#include "local/local_registry.h"
#include "ssh/known_hosts.h"
#include "ssh/session_registry.h"

namespace qv {
namespace {

constexpr std::string_view kChanged = "O estado do Git mudou desde a confirmação. Revise e tente novamente.";

class Revalidation : public ::testing::Test {
 protected:
  Revalidation() : executor_(std::filesystem::canonical(repo_.dir())) {}

  GitMutationExpectation confirmed() const {
    GitMutationExpectation e;
    e.root = executor_.root();
    e.head = repo_.head();
    e.branch = "main";
    return e;
  }

  void expect_error(const GitMutationExpectation& e, std::string_view message) {
    try {
      revalidate_git_expectation(executor_, e);
      ADD_FAILURE() << "accepted";
    } catch (const AppError& error) {
      EXPECT_EQ(error, validation_error(message));
    }
  }

  test::FixtureRepo repo_;
  LocalGitExecutor executor_;
};

TEST_F(Revalidation, UnchangedStateIsAccepted) {
  repo_.commit("a", "a", "a");
  EXPECT_NO_THROW(revalidate_git_expectation(executor_, confirmed()));
}

TEST_F(Revalidation, EachComparedFactRefusesWhenItMoved) {
  repo_.commit("a", "a", "a");
  const GitMutationExpectation seen = confirmed();

  GitMutationExpectation other_root = seen;
  other_root.root += "/";
  expect_error(other_root, kChanged);
  other_root.root = seen.root;
  other_root.root[1] = static_cast<char>(std::toupper(other_root.root[1]));
  expect_error(other_root, kChanged);

  GitMutationExpectation absent_head = seen;
  absent_head.head = std::nullopt;
  expect_error(absent_head, kChanged);
  GitMutationExpectation empty_branch = seen;
  empty_branch.branch = "";
  expect_error(empty_branch, kChanged);

  repo_.commit("b", "b", "b");
  expect_error(seen, kChanged);

  repo_.git({"checkout", "-q", "-b", "other"});
  GitMutationExpectation on_main = confirmed();
  expect_error(on_main, kChanged);

  repo_.git({"checkout", "-q", "main"});
  repo_.git({"remote", "add", "origin", repo_.dir().string()});
  repo_.git({"fetch", "-q", "origin"});
  repo_.git({"branch", "-q", "--set-upstream-to=origin/main"});
  expect_error(confirmed(), kChanged);
  GitMutationExpectation with_upstream = confirmed();
  with_upstream.upstream = "origin/main";
  EXPECT_NO_THROW(revalidate_git_expectation(executor_, with_upstream));
}

TEST_F(Revalidation, UnbornAndDetachedHeads) {
  GitMutationExpectation unborn;
  unborn.root = executor_.root();
  unborn.branch = "main";
  EXPECT_NO_THROW(revalidate_git_expectation(executor_, unborn));

  repo_.commit("a", "a", "a");
  repo_.git({"checkout", "-q", "--detach"});
  GitMutationExpectation detached = confirmed();
  detached.branch = std::nullopt;
  EXPECT_NO_THROW(revalidate_git_expectation(executor_, detached));
}

TEST_F(Revalidation, RemoteIdentity) {
  repo_.commit("a", "a", "a");
  const std::string url = "https://me:token@example.com/r.git";
  repo_.git({"remote", "add", "origin", url});
  GitMutationExpectation e = confirmed();
  e.remote_name = "  origin ";
  e.remote_identity = git_remote_identity("origin", url);
  EXPECT_NO_THROW(revalidate_git_expectation(executor_, e));

  GitMutationExpectation upper = e;
  for (char& c : *upper.remote_identity) c = static_cast<char>(std::toupper(c));
  expect_error(upper, kChanged);

  GitMutationExpectation name_only = e;
  name_only.remote_identity = std::nullopt;
  expect_error(name_only, "Identidade esperada do remote incompleta.");
  GitMutationExpectation identity_only = e;
  identity_only.remote_name = std::nullopt;
  expect_error(identity_only, "Identidade esperada do remote incompleta.");
  GitMutationExpectation blank = e;
  blank.remote_name = "  ";
  expect_error(blank, "Remote esperado inválido.");
  GitMutationExpectation bad = e;
  bad.remote_name = "-x";
  expect_error(bad, "Nome de remote inválido.");

  repo_.git({"remote", "set-url", "origin", "https://me:new@example.com/r.git"});
  expect_error(e, kChanged);

  repo_.git({"remote", "remove", "origin"});
  try {
    revalidate_git_expectation(executor_, e);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_TRUE(error.message.starts_with("Não foi possível revalidar o remote Git: ")) << error.message;
  }
}

TEST_F(Revalidation, OpenConfirmedLocatesThenChecks) {
  repo_.commit("a", "a", "a");
  test::TempDir store;
  const auto performance = std::make_shared<PerformanceRecorder>();
  const GitContext git{std::make_shared<AuthorizedLocalRoots>(),
                       create_ssh_session_registry(load_known_hosts_store(store.path()), performance),
                       std::make_shared<GitRootCache>(),
                       {},
                       std::make_shared<GitSnapshotGenerations>(),
                       performance};
  authorize_local_root(*git.roots, repo_.dir().string());
  const Place target = Place::local(repo_.dir().string());
  EXPECT_NO_THROW(open_confirmed_git_repository(git, target, confirmed()));
  GitMutationExpectation stale = confirmed();
  stale.head = std::string(40, '0');
  EXPECT_THROW(open_confirmed_git_repository(git, target, stale), AppError);
}

}  // namespace
}  // namespace qv
