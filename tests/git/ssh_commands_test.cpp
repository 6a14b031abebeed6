// The git commands with SSH targets, through the dispatcher: git runs on the
// test sshd (this machine) in repositories under the test user's home.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../terminals/sshd_session.h"
#include "git_ssh_fixture.h"
#include "performance/performance.h"
#include "ssh/session.h"
#include "support/services.h"
#include "text/uuid.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::GitOverSsh;

TEST_F(GitOverSsh, ViewsUseTheCallingWindowsSessionAndItsCachedRoot) {
  const fs::path repo = make_repo("repo");
  test::write_file(repo / "a.txt", "one\nTWO\n");
  test::write_file(repo / "n.txt", "n\n");
  hand_over();
  trust(repo);
  const Json repo_target = target(repo);

  // The profile is connected in "main" only.
  EXPECT_EQ(refused("git_status", {{"target", repo_target}}, "other"), to_json(not_found_error("sessão SSH")));

  const std::uint64_t spans = span_count("ssh.git.status");
  const Json first = ok("git_status", {{"target", repo_target}});
  EXPECT_EQ(first["root"], repo.string());
  EXPECT_EQ(first["branch"], "main");
  ASSERT_EQ(first["files"].size(), 2u) << first;
  EXPECT_EQ(first["files"][0]["path"], (repo / "a.txt").string());
  EXPECT_EQ(first["performance"]["commandCount"], 2) << "detection, then one round trip";
  EXPECT_EQ(ok("git_status", {{"target", repo_target}})["performance"]["commandCount"], 1) << "the root is cached";
  EXPECT_EQ(span_count("ssh.git.status"), spans + 2);

  const Json head = ok("git_head", {{"target", repo_target}});
  EXPECT_EQ(head["branch"], "main");
  EXPECT_EQ(head["root"], repo.string());

  const std::uint64_t diffs = span_count("ssh.git.diff");
  const Json diff =
      ok("git_diff", {{"target", repo_target}, {"relativePath", "a.txt"}, {"staged", false}, {"untracked", false}});
  EXPECT_NE(diff["patch"].get<std::string>().find("-two\n+TWO\n"), std::string::npos) << diff;
  EXPECT_EQ(span_count("ssh.git.diff"), diffs + 1);

  const Json blame = ok("git_blame", {{"target", repo_target}, {"relativePath", "a.txt"}});
  ASSERT_EQ(blame["lines"].size(), 2u);
  EXPECT_EQ(blame["lines"][1]["shortHash"], "working");
  EXPECT_EQ(ok("git_history", {{"target", repo_target}, {"limit", 5}})[0]["subject"], "first");
  EXPECT_EQ(ok("git_branches", {{"target", repo_target}})[0]["name"], "main");
  EXPECT_EQ(ok("git_detect", {{"target", repo_target}})["changes"], 2);
}

// On an account whose login shell is fish, which reads none of the POSIX
// lines that run git there, git_status answers as on the bash account.
TEST_F(GitOverSsh, StatusOnAFishLoginShellAnswersAsOnBash) {
  QV_REQUIRE_SERVICE("QV_TEST_SSH_FISH_USER");
  const test::SshdLogin fish = test::sshd_fish_login();
  struct Fish {
    fs::path folder;
    std::shared_ptr<SshConnection> connection;
    ~Fish() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      if (connection) connection->disconnect();
    }
  } fish_side{fs::path(fish.home) / ("qv-git-" + text::new_uuid_v4()), test::sshd_connection(fish)};
  SftpStartResult sftp = open_sftp_subsystem(*fish_side.connection, std::nullopt,
                                             std::chrono::steady_clock::now() + std::chrono::seconds(10));
  add_session("s-fish", "perfil-fish", fish_side.connection, sftp.client);

  // Each account's repository holds a change and a new file.
  const fs::path bash_repo = make_repo("repo");
  const fs::path fish_repo = fish_side.folder / "repo";
  fs::create_directories(fish_repo);
  fs::copy(bash_repo, fish_repo, fs::copy_options::recursive);
  for (const fs::path& repo : {bash_repo, fish_repo}) {
    test::write_file(repo / "a.txt", "one\nTWO\n");
    test::write_file(repo / "n.txt", "n\n");
  }
  hand_over();
  const passwd* account = ::getpwnam(fish.user.c_str());
  ASSERT_NE(account, nullptr);
  ::lchown(fish_side.folder.c_str(), account->pw_uid, account->pw_gid);
  for (const auto& entry : fs::recursive_directory_iterator(fish_side.folder)) {
    ::lchown(entry.path().c_str(), account->pw_uid, account->pw_gid);
  }

  const struct {
    std::string session;
    std::string profile;
    fs::path repo;
  } cases[] = {{session_, "perfil-1", bash_repo}, {"s-fish", "perfil-fish", fish_repo}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    ok("workspace_trust_grant", {{"descriptor", {{"kind", "ssh"}, {"sessionId", c.session}, {"path", c.repo.string()}}}});
    const Json status =
        ok("git_status", {{"target", {{"kind", "ssh"}, {"profileId", c.profile}, {"path", c.repo.string()}}}});
    EXPECT_EQ(status["root"], c.repo.string());
    EXPECT_EQ(status["branch"], "main");
    ASSERT_EQ(status["files"].size(), 2u) << status;
    EXPECT_EQ(status["files"][0]["path"], (c.repo / "a.txt").string());
    EXPECT_EQ(status["files"][1]["path"], (c.repo / "n.txt").string());
  }
}

TEST_F(GitOverSsh, StageUnstageAndDiscardTouchOnlyTheFileNamed) {
  const fs::path repo = make_repo("repo");
  const std::vector<std::string> names = {"*", ":(top)x", "-n"};
  for (const std::string& name : names) test::write_file(repo / name, "new\n");
  test::write_file(repo / "other.txt", "o\n");
  hand_over();
  trust(repo);
  const Json repo_target = target(repo);

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const test::Answer staged_answer = change("git_stage", repo_target, {{"paths", {name}}});
    ASSERT_TRUE(staged_answer.ok) << staged_answer.value;
    EXPECT_EQ(staged(repo), std::vector<std::string>{name});
    EXPECT_TRUE(change("git_unstage", repo_target, {{"paths", {name}}}).ok);
    EXPECT_EQ(staged(repo), std::vector<std::string>{});
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(change("git_discard", repo_target, {{"relativePath", names[i]}, {"untracked", true}}).ok);
    for (std::size_t j = 0; j < names.size(); ++j) EXPECT_EQ(fs::exists(repo / names[j]), j > i) << names[j];
  }
  EXPECT_TRUE(fs::exists(repo / "other.txt"));
}

TEST_F(GitOverSsh, AnUntrackedDiffNeverFollowsALinkOutOfTheRepository) {
  const fs::path repo = make_repo("repo");
  fs::create_directories(fs::path(base_) / "outside");
  test::write_file(fs::path(base_) / "outside" / "secret.txt", "do not show\n");
  fs::create_directory_symlink(fs::path(base_) / "outside", repo / "out");
  fs::create_directories(repo / "in");
  test::write_file(repo / "in" / "n.txt", "inside\n");
  fs::create_directory_symlink(repo / "in", repo / "alias");
  hand_over();
  trust(repo);
  auto untracked = [&](const std::string& path) {
    return call("git_diff",
                {{"target", target(repo)}, {"relativePath", path}, {"staged", false}, {"untracked", true}});
  };
  for (const std::string path : {"out/secret.txt", "missing/x.txt"}) {
    EXPECT_EQ(untracked(path).value, to_json(validation_error("Caminho Git inválido."))) << path;
  }
  const test::Answer inside = untracked("alias/n.txt");
  ASSERT_TRUE(inside.ok) << inside.value;
  EXPECT_NE(inside.value["patch"].get<std::string>().find("+inside\n"), std::string::npos);
}

TEST_F(GitOverSsh, InitialisationInsideARepositoryRootedAboveIsRefused) {
  const fs::path repo = make_repo("repo");
  fs::create_directories(repo / "sub");
  fs::create_directories(fs::path(base_) / "plain");
  hand_over();
  trust(repo / "sub");
  trust(fs::path(base_) / "plain");
  EXPECT_EQ(refused("git_init", {{"target", target(repo / "sub")}}),
            to_json(validation_error(
                "O repositório começa acima da pasta SSH autorizada. Abra a raiz do repositório no workspace SSH.")));
  EXPECT_FALSE(fs::exists(repo / "sub" / ".git"));
  const Json made = ok("git_init", {{"target", target(fs::path(base_) / "plain")}});
  EXPECT_TRUE(made["message"].get<std::string>().starts_with("Initialized empty Git repository")) << made;
}

// A merge of "feature" (a.txt as `feature` gives it) stopped on a.txt, as
// the test user's repository.
fs::path make_merge_conflict(const fs::path& dir, const std::string& feature = "one\nfeature\n") {
  fs::create_directories(dir);
  test::fixture_git(dir, {"init", "-q"});
  test::fixture_git(dir, {"config", "user.name", "Tester"});
  test::fixture_git(dir, {"config", "user.email", "tester@example.invalid"});
  test::write_file(dir / "a.txt", "one\ntwo\n");
  test::fixture_git(dir, {"add", "a.txt"});
  test::fixture_git(dir, {"commit", "-q", "-m", "base"});
  test::fixture_git(dir, {"checkout", "-q", "-b", "feature"});
  test::write_file(dir / "a.txt", feature);
  test::fixture_git(dir, {"commit", "-q", "-am", "feature"});
  test::fixture_git(dir, {"checkout", "-q", "main"});
  test::write_file(dir / "a.txt", "one\nmain\n");
  test::fixture_git(dir, {"commit", "-q", "-am", "main"});
  EXPECT_NE(test::fixture_git_status(dir, {"merge", "-q", "feature"}), 0);
  return dir;
}

TEST_F(GitOverSsh, ConflictResolutionAndTheCommitGateRunOnTheServer) {
  const fs::path repo = make_merge_conflict(fs::path(base_) / "merge");
  hand_over();
  trust(repo);
  const Json repo_target = target(repo);

  test::Answer answer = change("git_commit", repo_target, {{"message", "merge"}});
  EXPECT_EQ(answer.value["message"], "Não é possível criar o commit: existem 1 arquivo(s) com conflitos não resolvidos.");
  answer = change("git_install_conflict_hook", repo_target, Json::object());
  EXPECT_EQ(answer.value, to_json(validation_error(
                              "A instalação gerenciada do hook está disponível somente em repositórios locais. Em SSH, "
                              "revise o hook com o administrador do servidor.")));
  EXPECT_FALSE(fs::exists(repo / ".git" / "hooks" / "pre-commit"));

  answer = change("git_mark_conflict_resolved", repo_target, {{"relativePath", "a.txt"}, {"keepFile", true}});
  EXPECT_EQ(answer.value["message"],
            "Ainda existem marcadores Git ativos no arquivo. Resolva todos os blocos e salve antes de marcar como "
            "resolvido.");
  answer = change("git_choose_conflict_side", repo_target, {{"relativePath", "a.txt"}, {"side", "incoming"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(test::read_file(repo / "a.txt"), "one\nfeature\n");
  answer = change("git_mark_conflict_resolved", repo_target, {{"relativePath", "a.txt"}, {"keepFile", true}});
  ASSERT_TRUE(answer.ok) << answer.value;

  // A staged marker line blocks; fixed, the merge commit goes through.
  test::write_file(repo / "b.txt", "=======\n");
  server_git(repo, {"add", "b.txt"});
  hand_over();
  answer = change("git_commit", repo_target, {{"message", "merge"}});
  EXPECT_EQ(answer.value["message"],
            "Não é possível criar o commit: existem 1 marcador(es) de conflito no conteúdo preparado.");
  test::write_file(repo / "b.txt", "fine\n");
  server_git(repo, {"add", "b.txt"});
  hand_over();
  answer = change("git_commit", repo_target, {{"message", " Merge feature "}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(server_git(repo, {"log", "-1", "--format=%s"}), "Merge feature\n");
}

TEST_F(GitOverSsh, ConflictPanelReadsTheServersRepository) {
  const fs::path repo = make_merge_conflict(fs::path(base_) / "panel");
  // A 2 MiB incoming version: over the runner's own 1 MiB cap, within the
  // view's limit.
  const fs::path big = fs::path(base_) / "big";
  make_merge_conflict(big, std::string(2 * 1024 * 1024, 'b') + "\n");
  hand_over();
  trust(repo);
  trust(big);
  const Json repo_target = target(repo);
  const Json big_version = ok("git_conflict_content", {{"target", target(big)}, {"relativePath", "a.txt"}})["incoming"];
  EXPECT_EQ(big_version["size"], 2 * 1024 * 1024 + 1);
  EXPECT_EQ(big_version["binary"], false);

  const Json state = ok("git_conflict_state", {{"target", repo_target}});
  EXPECT_EQ(state["conflicts"].size(), 1u);
  EXPECT_EQ(state["conflicts"][0]["pendingBlocks"], 1);
  EXPECT_EQ(state["operation"]["kind"], "merge");

  const Json content = ok("git_conflict_content", {{"target", repo_target}, {"relativePath", "a.txt"}});
  EXPECT_EQ(content["incoming"]["text"], "one\nfeature\n");
  EXPECT_EQ(content["current"]["text"], "one\nmain\n");

  // Staged markers are read through one streamed batch on the server.
  test::write_file(repo / "m1.txt", "=======\n");
  test::write_file(repo / "m2.txt", "x\n<<<<<<< HEAD\n");
  server_git(repo, {"add", "m1.txt", "m2.txt"});
  hand_over();
  const Json preflight = ok("git_commit_preflight", {{"target", repo_target}});
  EXPECT_EQ(preflight["markers"].size(), 2u);
  EXPECT_EQ(preflight["conflicts"], Json::array({"a.txt"}));
  test::Answer answer = change("git_allow_conflict_marker", repo_target, {{"finding", preflight["markers"][0]}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["markers"].size(), 1u);

  answer = change("git_run_conflict_operation", repo_target, {{"action", "abort"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(ok("git_conflict_operation", {{"target", repo_target}})["inProgress"], false);
}

}  // namespace
}  // namespace qv
