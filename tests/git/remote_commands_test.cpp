// Remotes, fetch, pull, push and sync through the dispatcher, on local
// repositories with bare remotes reached over file://, and a second clone
// that moves the remote on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git_commands_fixture.h"
#include "runtime/waits.h"
#include "text/uuid.h"

namespace qv {
namespace {

namespace fs = std::filesystem;


// A bare remote with one commit on main, the user's clone (authorised and
// trusted) and a second clone standing for someone else.
class GitRemotes : public test::GitCommandsFixture {
 protected:
  void SetUp() override {
    test::GitCommandsFixture::SetUp();
    bare_ = scratch_.path() / "remote.git";
    fs::create_directories(bare_);
    test::fixture_git(bare_, {"init", "-q", "--bare"});
    url_ = "file://" + bare_.string();
    const fs::path seed = scratch_.path() / "seed";
    fs::create_directories(seed);
    test::fixture_git(seed, {"init", "-q"});
    test::write_file(seed / "a.txt", "a\n");
    test::fixture_git(seed, {"add", "a.txt"});
    test::fixture_git(seed, {"commit", "-q", "-m", "first"});
    test::fixture_git(seed, {"push", "-q", url_, "main"});
    work_ = clone("work");
    other_ = clone("other");
    target_ = local(open_folder(work_));
  }

  fs::path clone(const std::string& name) {
    test::fixture_git(scratch_.path(), {"clone", "-q", url_, name});
    const fs::path dir = scratch_.path() / name;
    // Commits made by the commands under test need an identity too.
    test::fixture_git(dir, {"config", "user.name", "Ana"});
    test::fixture_git(dir, {"config", "user.email", "ana@example.invalid"});
    return dir;
  }

  static std::string commit(const fs::path& dir, const std::string& file, const std::string& message) {
    test::write_file(dir / file, message + "\n");
    test::fixture_git(dir, {"add", file});
    test::fixture_git(dir, {"commit", "-q", "-m", message});
    return rev(dir, "HEAD");
  }
  static std::string rev(const fs::path& dir, const std::string& name) {
    return test::trimmed(test::fixture_git(dir, {"rev-parse", name}));
  }

  std::string message(const test::CallAnswer& answer) {
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value.value("message", "");
  }
  std::string refusal(const test::CallAnswer& answer) {
    EXPECT_FALSE(answer.ok) << answer.value;
    return answer.value.is_object() ? answer.value.value("message", "") : answer.value.dump();
  }

  test::TempDir scratch_;
  fs::path bare_;
  fs::path work_;
  fs::path other_;
  std::string url_;
  Json target_;
};

TEST_F(GitRemotes, SetReplacesOrAddsAndRemoveDeletes) {
  const std::string mirror = "file://" + (scratch_.path() / "mirror.git").string();
  EXPECT_EQ(message(change("git_set_remote", target_, {{"name", " \tmirror "}, {"url", "  " + mirror + "\n"}})),
            "Operação concluída com sucesso.");
  EXPECT_EQ(test::trimmed(test::fixture_git(work_, {"remote", "get-url", "mirror"})), mirror);
  // An existing remote is re-pointed, even to the URL it already has.
  message(change("git_set_remote", target_, {{"name", "mirror"}, {"url", url_}}));
  message(change("git_set_remote", target_, {{"name", "mirror"}, {"url", url_}}));
  EXPECT_EQ(test::trimmed(test::fixture_git(work_, {"remote", "get-url", "mirror"})), url_);
  message(change("git_remove_remote", target_, {{"name", "mirror"}}));
  EXPECT_NE(test::fixture_git_status(work_, {"remote", "get-url", "mirror"}), 0);

  EXPECT_TRUE(refusal(change("git_remove_remote", target_, {{"name", "mirror"}}))
                  .starts_with("Não foi possível remover o remote: error: No such remote"));
  EXPECT_TRUE(refusal(change("git_set_remote", target_, {{"name", "a b"}, {"url", url_}}))
                  .starts_with("Não foi possível configurar o remote: "));
}

// Every refusal made before git writes leaves refs, stashes and the
// configuration exactly as they were.
TEST_F(GitRemotes, RefusalsChangeNothing) {
  test::write_file(work_ / "a.txt", "kept\n");
  test::fixture_git(work_, {"stash", "push", "-q", "-m", "kept"});
  const std::string before = repository_state(work_);
  const Json credential = error_json(
      app_error_with_suggestion(validation_error("Não coloque usuário, token ou senha na URL do remote."),
                                "Use uma URL HTTPS limpa; o Git Credential Manager abrirá o login seguro."));
  struct Case {
    std::string command;
    Json args;
    Json answer;
  };
  const auto plain = [](std::string_view text) { return error_json(validation_error(text)); };
  for (const Case& c : std::vector<Case>{
           {"git_set_remote", {{"name", " "}, {"url", "-x"}}, plain("Informe um nome para o remote.")},
           {"git_set_remote", {{"name", "-x"}, {"url", url_}}, plain("Nome de remote inválido.")},
           {"git_set_remote", {{"name", "m"}, {"url", "-uhttps://h/x"}}, plain("URL do remote inválida.")},
           {"git_set_remote", {{"name", "origin"}, {"url", "https://tok@github.com/a/b"}}, credential},
           {"git_set_remote", {{"name", "origin"}, {"url", "ssh://git:pw@example.com/a"}}, credential},
           {"git_set_remote", {{"name", "origin"}, {"url", "https:/u:p@example.com/x"}}, credential},
           {"git_remove_remote", {{"name", ""}}, plain("Informe o remote que será removido.")},
           {"git_fetch", {{"remote", "a:b"}}, plain("Nome de remote inválido.")},
           {"git_fetch", {{"remote", std::string(256, 'r')}}, plain("Nome de remote inválido.")},
           {"git_pull", {{"remote", "origin"}}, plain("Informe remote e branch upstream juntos para o pull.")},
           {"git_pull", {{"remote", "  "}, {"upstreamBranch", "main"}},
            plain("Informe remote e branch upstream juntos para o pull.")},
           {"git_pull", {{"remote", "origin"}, {"upstreamBranch", " "}}, plain("Nome de branch inválido.")},
           {"git_pull", {{"remote", "-o"}}, plain("Nome de remote inválido.")},
           {"git_push", {{"remote", "origin"}, {"setUpstream", false}},
            plain("O alvo de push não corresponde à branch/upstream confirmada.")},
           {"git_push", {{"remote", "origin"}, {"branch", " "}, {"setUpstream", true}},
            plain("O alvo de push não corresponde à branch/upstream confirmada.")},
           {"git_push", {{"remote", "origin"}, {"branch", "main"}, {"upstreamBranch", "main"}, {"setUpstream", true}},
            plain("O alvo de push não corresponde à branch/upstream confirmada.")},
           {"git_push", {{"upstreamBranch", " "}, {"setUpstream", false}}, plain("Nome de branch inválido.")},
           {"git_push", {{"branch", std::string(256, 'b')}, {"setUpstream", false}}, plain("Nome de branch inválido.")},
           {"git_push", {{"branch", "-f"}, {"setUpstream", false}}, plain("Nome de branch inválido.")},
           {"git_push", {{"branch", "x\ny"}, {"setUpstream", false}}, plain("Nome de branch inválido.")},
           {"git_sync", {{"remote", " "}, {"branch", "main"}, {"setUpstream", false}},
            plain("Informe o remote confirmado.")},
           {"git_sync", {{"remote", "origin"}, {"branch", "main"}, {"upstreamBranch", "dev"}, {"setUpstream", false}},
            plain(test::kGitStateChanged)},
           {"git_sync", {{"remote", "upstream"}, {"branch", "main"}, {"upstreamBranch", "main"}, {"setUpstream", false}},
            plain(test::kGitStateChanged)},
           {"git_sync", {{"remote", "origin"}, {"branch", "main"}, {"setUpstream", false}}, plain(test::kGitStateChanged)},
           {"git_sync", {{"remote", "origin"}, {"branch", "main"}, {"upstreamBranch", "main"}, {"setUpstream", true}},
            plain(test::kGitStateChanged)},
       }) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const test::CallAnswer answer = change(c.command, target_, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.answer);
  }
  // Git's own rules for branch names.
  EXPECT_TRUE(refusal(change("git_pull", target_, {{"remote", "origin"}, {"upstreamBranch", "a..b"}}))
                  .starts_with("Não foi possível validar o nome da branch: "));
  // A stale confirmed state is reported before the operation's own checks.
  Json stale = expectation(target_);
  stale["head"] = std::string(40, 'f');
  EXPECT_EQ(error("git_set_remote", {{"target", target_}, {"name", "m"}, {"url", "-x"}, {"expectedState", stale}}),
            error_json(validation_error(test::kGitStateChanged)));
  EXPECT_EQ(repository_state(work_), before);
}

TEST_F(GitRemotes, ConfirmedStateIsRequiredBeforeAnythingElse) {
  const Json refused = error_json(
      validation_error("Atualize o Git antes de executar esta operação; o snapshot esperado é obrigatório."));
  const Json nowhere = local(scratch_.path() / "not-authorised");
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"git_fetch", Json::object()},
           {"git_pull", Json::object()},
           {"git_push", {{"setUpstream", false}}},
           {"git_set_remote", {{"name", "a"}, {"url", "b"}}},
           {"git_remove_remote", {{"name", "a"}}},
           {"git_stash_save", Json::object()},
           {"git_stash_pop", Json::object()}}) {
    Json with_target = args;
    with_target["target"] = nowhere;
    EXPECT_EQ(error(command, with_target), refused) << command;
    with_target["expectedState"] = nullptr;
    EXPECT_EQ(error(command, with_target), refused) << command;
  }
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"git_sync", {{"remote", "o"}, {"branch", "m"}, {"setUpstream", false}}},
           {"git_stash_action", {{"selector", "s"}, {"expectedHash", "h"}, {"action", "drop"}}},
           {"git_integrate", {{"kind", "merge"}, {"revision", "r"}, {"expectedHash", "h"}}},
           {"git_rebase_start", {{"revision", "r"}, {"expectedHash", "h"}, {"steps", Json::array()}}}}) {
    Json with_target = args;
    with_target["target"] = nowhere;
    EXPECT_EQ(error(command, with_target),
              "invalid args `expectedState` for command `" + command + "`: command " + command +
                  " missing required key expectedState");
  }
  // A missing required argument is named before the confirmed state.
  EXPECT_EQ(error("git_set_remote", {{"target", nowhere}, {"name", "a"}}),
            "invalid args `url` for command `git_set_remote`: command git_set_remote missing required key url");
}

TEST_F(GitRemotes, FetchPrunesAndPullOnlyFastForwards) {
  test::fixture_git(other_, {"push", "-q", "origin", "HEAD:refs/heads/gone"});
  message(change("git_fetch", target_, {{"remote", nullptr}}));
  EXPECT_EQ(test::fixture_git_status(work_, {"rev-parse", "-q", "--verify", "refs/remotes/origin/gone"}), 0);
  test::fixture_git(other_, {"push", "-q", "origin", ":gone"});
  const std::string ahead = commit(other_, "b.txt", "remote work");
  test::fixture_git(other_, {"push", "-q", "origin", "main"});
  const std::string fetched = message(change("git_fetch", target_, {{"remote", "  origin  "}}));
  EXPECT_NE(fetched.find("[deleted]"), std::string::npos) << fetched;
  EXPECT_NE(test::fixture_git_status(work_, {"rev-parse", "-q", "--verify", "refs/remotes/origin/gone"}), 0);
  EXPECT_EQ(rev(work_, "origin/main"), ahead);
  EXPECT_TRUE(refusal(change("git_fetch", target_, {{"remote", "nowhere"}}))
                  .starts_with("Não foi possível buscar atualizações remotas: fatal: 'nowhere' does not appear"));

  const std::string pulled =
      message(change("git_pull", target_, {{"remote", " origin "}, {"upstreamBranch", " main "}}));
  EXPECT_NE(pulled.find("Fast-forward"), std::string::npos) << pulled;
  EXPECT_EQ(rev(work_, "HEAD"), ahead);

  // Diverged: local and remote both moved on.
  const std::string local_head = commit(work_, "c.txt", "local work");
  commit(other_, "d.txt", "more remote work");
  test::fixture_git(other_, {"push", "-q", "origin", "main"});
  EXPECT_TRUE(refusal(change("git_pull", target_, Json::object()))
                  .starts_with("Não foi possível receber as alterações remotas: "));
  EXPECT_EQ(rev(work_, "HEAD"), local_head);
  EXPECT_EQ(test::fixture_git_status(work_, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}), 1);
}

TEST_F(GitRemotes, PushShapes) {
  const std::string first = commit(work_, "b.txt", "local work");
  EXPECT_NE(message(change("git_push", target_, {{"setUpstream", false}})).find("main -> main"), std::string::npos);
  EXPECT_EQ(rev(bare_, "main"), first);

  test::fixture_git(work_, {"switch", "-q", "-c", "feature/x"});
  const std::string feature = commit(work_, "c.txt", "feature");
  message(change("git_push", target_, {{"remote", "  origin "}, {"branch", " feature/x "}, {"setUpstream", true}}));
  EXPECT_EQ(rev(bare_, "feature/x"), feature);
  EXPECT_EQ(test::trimmed(test::fixture_git(work_, {"rev-parse", "--abbrev-ref", "@{upstream}"})), "origin/feature/x");

  const std::string more = commit(work_, "d.txt", "more");
  message(change("git_push", target_,
                 {{"remote", "origin"}, {"branch", "feature/x"}, {"upstreamBranch", "review"}, {"setUpstream", false}}));
  EXPECT_EQ(rev(bare_, "review"), more);

  // Someone else moved main on: the push is git's refusal, nothing retried.
  test::fixture_git(work_, {"switch", "-q", "main"});
  commit(work_, "e.txt", "behind");
  test::fixture_git(other_, {"pull", "-q", "--ff-only"});
  commit(other_, "f.txt", "elsewhere");
  test::fixture_git(other_, {"push", "-q", "origin", "main"});
  const std::string remote_main = rev(bare_, "main");
  const std::string rejected = refusal(change("git_push", target_, {{"setUpstream", false}}));
  EXPECT_TRUE(rejected.starts_with("Não foi possível enviar os commits: ")) << rejected;
  EXPECT_NE(rejected.find("rejected"), std::string::npos) << rejected;
  EXPECT_EQ(rev(bare_, "main"), remote_main);
}

TEST_F(GitRemotes, SyncPullsReadsHeadAgainAndPushes) {
  const std::string remote_work = commit(other_, "b.txt", "remote work");
  test::fixture_git(other_, {"push", "-q", "origin", "main"});
  // Level with the upstream after the pull: the push has nothing to send.
  const std::string pushed = message(change(
      "git_sync", target_,
      {{"remote", " origin "}, {"branch", "main"}, {"upstreamBranch", "main"}, {"setUpstream", false}}));
  EXPECT_NE(pushed.find("Everything up-to-date"), std::string::npos) << pushed;
  EXPECT_EQ(rev(work_, "HEAD"), remote_work);

  const std::string mine = commit(work_, "c.txt", "mine");
  message(change("git_sync", target_,
                 {{"remote", "origin"}, {"branch", "main"}, {"upstreamBranch", "main"}, {"setUpstream", false}}));
  EXPECT_EQ(rev(bare_, "main"), mine);

  // No upstream yet: no pull, a first push that records it.
  test::fixture_git(work_, {"switch", "-q", "-c", "feature"});
  const std::string feature = commit(work_, "d.txt", "feature");
  message(change("git_sync", target_,
                 {{"remote", "origin"}, {"branch", "feature"}, {"upstreamBranch", "ignored"}, {"setUpstream", true}}));
  EXPECT_EQ(rev(bare_, "feature"), feature);
  EXPECT_NE(test::fixture_git_status(bare_, {"rev-parse", "-q", "--verify", "ignored"}), 0);

  // Diverged: the pull fails and nothing is pushed.
  test::fixture_git(work_, {"switch", "-q", "main"});
  commit(work_, "e.txt", "local");
  test::fixture_git(other_, {"pull", "-q", "--ff-only"});
  commit(other_, "f.txt", "remote");
  test::fixture_git(other_, {"push", "-q", "origin", "main"});
  const std::string remote_main = rev(bare_, "main");
  EXPECT_TRUE(refusal(change("git_sync", target_,
                             {{"remote", "origin"}, {"branch", "main"}, {"upstreamBranch", "main"}, {"setUpstream", false}}))
                  .starts_with("Não foi possível receber as alterações remotas: "));
  EXPECT_EQ(rev(bare_, "main"), remote_main);
}

// The pull fast-forwards, then something changes the branch's upstream (here
// the repository's own post-merge hook, which also commits): the second look
// refuses, nothing is pushed, and the fast-forward stays.
TEST_F(GitRemotes, SyncPushesNothingAfterAFailedSecondLook) {
  const std::string remote_work = commit(other_, "b.txt", "remote work");
  test::fixture_git(other_, {"push", "-q", "origin", "main"});
  const fs::path hook = work_ / ".git" / "hooks" / "post-merge";
  test::write_file(hook,
                   "#!/bin/sh\ngit commit -q --allow-empty -m hooked\ngit config branch.main.merge refs/heads/other\n");
  fs::permissions(hook, fs::perms::owner_all);
  EXPECT_EQ(refusal(change("git_sync", target_,
                           {{"remote", "origin"}, {"branch", "main"}, {"upstreamBranch", "main"}, {"setUpstream", false}})),
            test::kGitStateChanged);
  EXPECT_EQ(rev(work_, "HEAD~1"), remote_work) << "the pull's fast-forward stays";
  EXPECT_EQ(rev(bare_, "main"), remote_work) << "the hooked commit was not pushed";
}

// A remote that never answers ends in the runner's limit, with no process
// left behind.
TEST_F(GitRemotes, AStalledRemoteEndsInTheTimeout) {
  const std::string marker = "qv-stalled-ssh-" + text::new_uuid_v4();
  // A sleep whose command line names the marker, so that a survivor shows.
  const fs::path sleeper = scratch_.path() / marker;
  fs::copy_file("/bin/sleep", sleeper);
  const fs::path script = scratch_.path() / (marker + ".sh");
  test::write_file(script, "#!/bin/sh\nexec '" + sleeper.string() + "' 60\n");
  fs::permissions(script, fs::perms::owner_all);
  test::fixture_git(work_, {"config", "core.sshCommand", script.string()});
  test::fixture_git(work_, {"remote", "add", "stalled", "ssh://127.0.0.1/x.git"});
  override_wait("git.remote.limit", std::chrono::milliseconds(300));
  const test::CallAnswer answer = change("git_fetch", target_, {{"remote", "stalled"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["kind"], "timeout") << answer.value;
  EXPECT_TRUE(eventually([&] { return test::processes_mentioning(marker).empty(); }));
}

}  // namespace
}  // namespace qv
