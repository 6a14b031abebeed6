// Remotes, stashes, integration and the visual rebase with git on the test
// sshd (SSH targets, remotes in the test user's home), and local
// repositories whose remote is reached over ssh:// on that server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git_ssh_fixture.h"
#include "support/services.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class GitRemotesOverSsh : public test::GitOverSsh {
 protected:
  // Git as root on the test user's repositories, local transports included:
  // receive-pack and upload-pack read safe.directory from the global
  // configuration only.
  std::string server_git(const fs::path& dir, std::vector<std::string> args) {
    if (global_config_.empty()) {
      global_config_ = (scratch_.path() / "gitconfig").string();
      test::write_file(global_config_, "[safe]\n\tdirectory = *\n");
    }
    return test::fixture_git(dir, args, {{"GIT_CONFIG_GLOBAL", global_config_}});
  }

  // A bare remote with one commit on main, the user's clone and a second
  // clone, all in the test folder on the server.
  void make_remotes() {
    bare_ = fs::path(base_) / "remote.git";
    fs::create_directories(bare_);
    test::fixture_git(bare_, {"init", "-q", "--bare"});
    const fs::path seed = make_repo("seed");
    server_git(seed, {"push", "-q", bare_.string(), "main"});
    work_ = clone("work");
    other_ = clone("other");
    hand_over();
    trust(work_);
    target_ = target(work_);
  }

  fs::path clone(const std::string& name) {
    const fs::path dir = fs::path(base_) / name;
    server_git(fs::path(base_), {"clone", "-q", bare_.string(), name});
    server_git(dir, {"config", "user.name", "Ana"});
    server_git(dir, {"config", "user.email", "ana@example.invalid"});
    return dir;
  }

  std::string commit(const fs::path& dir, const std::string& file, const std::string& message) {
    test::write_file(dir / file, message + "\n");
    server_git(dir, {"add", file});
    server_git(dir, {"commit", "-q", "-m", message});
    hand_over();
    return rev(dir, "HEAD");
  }
  std::string rev(const fs::path& dir, const std::string& name) {
    return test::trimmed(server_git(dir, {"rev-parse", name}));
  }

  std::string message(const test::Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value.value("message", "");
  }
  std::string refusal(const test::Answer& answer) {
    EXPECT_FALSE(answer.ok) << answer.value;
    return answer.value.value("message", "");
  }

  test::TempDir scratch_;
  std::string global_config_;
  fs::path bare_;
  fs::path work_;
  fs::path other_;
  Json target_;
};

TEST_F(GitRemotesOverSsh, FetchPullPushAndSyncRunOnTheServer) {
  make_remotes();
  const std::string mirror = (fs::path(base_) / "mirror.git").string();
  message(change("git_set_remote", target_, {{"name", "mirror"}, {"url", " " + mirror + " "}}));
  EXPECT_EQ(test::trimmed(server_git(work_, {"remote", "get-url", "mirror"})), mirror);
  message(change("git_remove_remote", target_, {{"name", "mirror"}}));

  const std::string remote_work = commit(other_, "b.txt", "remote work");
  server_git(other_, {"push", "-q", "origin", "main"});
  hand_over();
  message(change("git_fetch", target_, {{"remote", "origin"}}));
  EXPECT_EQ(rev(work_, "origin/main"), remote_work);
  message(change("git_pull", target_, {{"remote", "origin"}, {"upstreamBranch", "main"}}));
  EXPECT_EQ(rev(work_, "HEAD"), remote_work);

  const std::string mine = commit(work_, "c.txt", "mine");
  message(change("git_sync", target_,
                 {{"remote", "origin"}, {"branch", "main"}, {"upstreamBranch", "main"}, {"setUpstream", false}}));
  EXPECT_EQ(rev(bare_, "main"), mine);

  server_git(work_, {"switch", "-q", "-c", "feature"});
  hand_over();
  const std::string feature = commit(work_, "d.txt", "feature");
  message(change("git_push", target_, {{"remote", "origin"}, {"branch", "feature"}, {"setUpstream", true}}));
  EXPECT_EQ(rev(bare_, "feature"), feature);

  // Someone else moved main on: the push is refused with git's words.
  server_git(work_, {"switch", "-q", "main"});
  hand_over();
  commit(work_, "e.txt", "behind");
  server_git(other_, {"pull", "-q", "--ff-only"});
  commit(other_, "f.txt", "elsewhere");
  server_git(other_, {"push", "-q", "origin", "main"});
  hand_over();
  const std::string rejected = refusal(change("git_push", target_, {{"setUpstream", false}}));
  EXPECT_TRUE(rejected.starts_with("Não foi possível enviar os commits: ")) << rejected;
  EXPECT_TRUE(refusal(change("git_pull", target_, Json::object()))
                  .starts_with("Não foi possível receber as alterações remotas: "));
}

TEST_F(GitRemotesOverSsh, StashesIntegrationAndRebaseRunOnTheServer) {
  make_remotes();
  test::write_file(work_ / "a.txt", "changed\n");
  test::write_file(work_ / "new.txt", "new\n");
  hand_over();
  message(change("git_stash_save", target_, {{"message", "on the server"}}));
  const Json stashes = ok("git_stashes", {{"target", target_}});
  ASSERT_EQ(stashes.size(), 1u) << stashes;
  EXPECT_EQ(stashes[0]["subject"], "On main: on the server");
  const Json preview = ok("git_stash_preview",
                          {{"target", target_}, {"selector", "stash@{0}"}, {"expectedHash", stashes[0]["hash"]}});
  EXPECT_NE(preview["patch"].get<std::string>().find("+new"), std::string::npos) << preview;
  message(change("git_stash_action", target_,
                 {{"selector", "stash@{0}"}, {"expectedHash", stashes[0]["hash"]}, {"action", "drop"}}));
  EXPECT_EQ(ok("git_stashes", {{"target", target_}}), Json::array());

  const std::string base = rev(work_, "HEAD");
  server_git(work_, {"switch", "-q", "-c", "topic"});
  hand_over();
  const std::string one = commit(work_, "t1.txt", "one");
  commit(work_, "t2.txt", "two");
  const Json revision = ok("git_revision_preview", {{"target", target_}, {"revision", "topic~1"}});
  EXPECT_EQ(revision["hash"], one);
  server_git(work_, {"switch", "-q", "main"});
  hand_over();
  message(change("git_integrate", target_, {{"kind", "cherry-pick"}, {"revision", "topic~1"}, {"expectedHash", one}}));
  EXPECT_EQ(test::trimmed(server_git(work_, {"log", "-1", "--format=%s"})), "one");

  // A reword whose message a shell would read runs nothing on the server.
  server_git(work_, {"switch", "-q", "topic"});
  hand_over();
  const Json plan = ok("git_rebase_preview", {{"target", target_}, {"revision", base}});
  ASSERT_EQ(plan["commits"].size(), 2u) << plan;
  const std::string hostile = "it's \"$(touch pwned)\" `touch pwned2` \\x %s\tend";
  Json steps = Json::array();
  steps.push_back({{"hash", plan["commits"][1]["hash"]}, {"subject", ""}, {"action", "reword"}, {"message", hostile}});
  steps.push_back({{"hash", plan["commits"][0]["hash"]}, {"subject", ""}, {"action", "pick"}});
  const std::string answer =
      message(change("git_rebase_start", target_, {{"revision", base}, {"expectedHash", base}, {"steps", steps}}));
  EXPECT_NE(answer.find("\nRecuperação: branch quorvalent-backup-"), std::string::npos) << answer;
  EXPECT_EQ(server_git(work_, {"log", "--format=%s", base + "..HEAD"}), "one\n" + hostile + "\n");
  EXPECT_FALSE(fs::exists(work_ / "pwned"));
  EXPECT_FALSE(fs::exists(work_ / "pwned2"));
  EXPECT_FALSE(fs::exists(fs::path(server_.home) / "pwned"));
}

// A local repository whose remote is a bare repository on the test sshd,
// reached as the test user with the client key and a known-hosts file.
class GitSshRemote : public test::GitOverSsh {
 protected:
  void SetUp() override {
    test::GitOverSsh::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    QV_REQUIRE_SERVICE("QV_TEST_SSH_KNOWN_HOSTS");
    bare_ = fs::path(base_) / "remote.git";
    fs::create_directories(bare_);
    test::fixture_git(bare_, {"init", "-q", "--bare"});
    const fs::path seed = make_repo("seed");
    server_git(seed, {"push", "-q", bare_.string(), "main"});
    hand_over();
    url_ = "ssh://" + server_.user + "@127.0.0.1:" + std::to_string(server_.port) + bare_.string();
  }

  std::string ssh_command(const std::string& known_hosts) const {
    return "ssh -F /dev/null -i " + (server_.keys / "openssh_ed25519").string() + " -o IdentitiesOnly=yes" +
           " -o UserKnownHostsFile=" + known_hosts + " -o GlobalKnownHostsFile=/dev/null" +
           " -o StrictHostKeyChecking=yes -o BatchMode=yes";
  }

  fs::path bare_;
  std::string url_;
};

TEST_F(GitSshRemote, FetchAndPushOverSshAndAnUnknownHostKeyFailsWithGitsText) {
  const std::string known = std::getenv("QV_TEST_SSH_KNOWN_HOSTS");
  test::TempDir local_dir;
  test::fixture_git(local_dir.path(), {"clone", "-q", url_, "work"}, {{"GIT_SSH_COMMAND", ssh_command(known)}});
  const fs::path work = local_dir.path() / "work";
  test::fixture_git(work, {"config", "core.sshCommand", ssh_command(known)});
  ok("local_authorize_root", {{"root", work.string()}});
  ok("workspace_trust_grant", {{"descriptor", {{"kind", "local"}, {"path", fs::canonical(work).string()}}}});
  const Json local_target{{"kind", "local"}, {"root", fs::canonical(work).string()}};

  test::write_file(work / "b.txt", "b\n");
  test::fixture_git(work, {"add", "b.txt"});
  test::fixture_git(work, {"commit", "-q", "-m", "local"});
  const test::Answer pushed = change("git_push", local_target, {{"setUpstream", false}});
  ASSERT_TRUE(pushed.ok) << pushed.value;
  EXPECT_EQ(test::trimmed(server_git(bare_, {"rev-parse", "main"})),
            test::trimmed(test::fixture_git(work, {"rev-parse", "HEAD"})));
  const test::Answer fetched = change("git_fetch", local_target, {{"remote", "origin"}});
  EXPECT_TRUE(fetched.ok) << fetched.value;

  const fs::path empty = local_dir.path() / "empty_known_hosts";
  test::write_file(empty, "");
  test::fixture_git(work, {"config", "core.sshCommand", ssh_command(empty.string())});
  const test::Answer refused = change("git_fetch", local_target, {{"remote", "origin"}});
  ASSERT_FALSE(refused.ok);
  const std::string text = refused.value["message"];
  EXPECT_TRUE(text.starts_with("Não foi possível buscar atualizações remotas: ")) << text;
  EXPECT_NE(text.find("Host key verification failed."), std::string::npos) << text;
}

}  // namespace
}  // namespace qv
