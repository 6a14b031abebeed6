// The git change commands through the dispatcher: the change frame (the
// confirmed state, trust, the application-wide mutation lock, the agent-turn
// refusal, revocation) and what each command does to a real repository.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codex/codex_manager.h"
#include "git/detection.h"
#include "git_commands_fixture.h"
#include "runtime/sync.h"
#include "state/app_state.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::FixtureRepo;

constexpr std::string_view kAgentTurn =
    "Há um turno do Codex ativo neste workspace. Interrompa-o e aguarde a confirmação antes de alterar o Git.";

// Marks a turn of the agent running in the workspace, as the agent's session
// does once the program confirms the turn.
void mark_turn_running(CodexTurnRegistry& turns, const std::string& workspace_key) {
  turns.running[workspace_key].insert(CodexTurnPair{"conversa", "turno"});
}

// Puts a git first on PATH that logs its arguments, one run a line, and then
// runs the real one; PATH is restored when it goes.
class GitRunLog {
 public:
  explicit GitRunLog(const fs::path& folder) : bin_(folder / "logging-bin"), log_(folder / "git-runs") {
    fs::create_directories(bin_);
    std::ofstream(bin_ / "git") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log_.string()
                                << "'\nexec /usr/bin/git \"$@\"\n";
    fs::permissions(bin_ / "git", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    saved_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin_.string() + ":" + saved_).c_str(), 1);
  }
  GitRunLog(const GitRunLog&) = delete;
  GitRunLog& operator=(const GitRunLog&) = delete;
  ~GitRunLog() { ::setenv("PATH", saved_.c_str(), 1); }

  // The runs whose arguments hold `part`.
  std::size_t count(const std::string& part) const {
    std::ifstream in(log_);
    std::size_t found = 0;
    for (std::string line; std::getline(in, line);) found += line.find(part) != std::string::npos ? 1 : 0;
    return found;
  }

 private:
  fs::path bin_;
  fs::path log_;
  std::string saved_;
};

class GitChanges : public test::GitCommandsFixture {
 protected:
  CodexManager& agent() { return *app_->state->get<CodexManager>(); }

  Json message(const test::CallAnswer& answer) {
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value;
  }
};

TEST_F(GitChanges, StageUnstageAndDiscardTouchOnlyTheFileNamed) {
  FixtureRepo repo;
  repo.commit("keep.txt", "k\n", "first");
  const std::vector<std::string> names = {"*", ":(top)x", "-n"};
  for (const std::string& name : names) repo.write(name, "new\n");
  repo.write("other.txt", "o\n");
  const Json target = local(open_folder(repo.dir()));

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(message(change("git_stage", target, {{"paths", {name}}})).dump(),
              R"({"message":"Operação concluída com sucesso."})");
    EXPECT_EQ(staged(repo.dir()), std::vector<std::string>{name});
    message(change("git_unstage", target, {{"paths", {name}}}));
    EXPECT_EQ(staged(repo.dir()), std::vector<std::string>{});
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    message(change("git_discard", target, {{"relativePath", names[i]}, {"untracked", true}}));
    for (std::size_t j = 0; j < names.size(); ++j) EXPECT_EQ(fs::exists(repo.dir() / names[j]), j > i) << names[j];
    EXPECT_TRUE(fs::exists(repo.dir() / "other.txt"));
  }

  // Tracked files: only the named one gets its index copy back.
  for (const std::string& name : names) {
    repo.write(name, "committed\n");
    repo.git({"--literal-pathspecs", "add", "--", name});
  }
  repo.git({"commit", "-q", "-m", "odd names"});
  for (const std::string& name : names) repo.write(name, "changed\n");
  message(change("git_discard", target, {{"relativePath", "*"}, {"untracked", false}}));
  EXPECT_EQ(test::read_file(repo.dir() / "*"), "committed\n");
  EXPECT_EQ(test::read_file(repo.dir() / ":(top)x"), "changed\n");
  EXPECT_EQ(test::read_file(repo.dir() / "-n"), "changed\n");
}

TEST_F(GitChanges, ACommitFindsItsRepositoryOnceAndPassesOneGate) {
  FixtureRepo repo;
  repo.commit("a.txt", "a\n", "first");
  repo.git({"config", "user.name", "Quorvalent Test"});
  repo.git({"config", "user.email", "test@example.com"});
  const Json target = local(open_folder(repo.dir()));
  struct Case {
    std::string file;
    std::string content;
    bool commits;
  };
  const Case cases[] = {{"b.txt", "b\n", true}, {"c.txt", "<<<<<<< ours\nx\n=======\ny\n>>>>>>> theirs\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    repo.write(c.file, c.content);
    repo.git({"add", c.file});
    const std::string head = repo.head();
    Json args{{"message", "add " + c.file}, {"target", target}, {"expectedState", expectation(target)}};
    const GitRunLog log(repo.scratch() / c.file);
    const test::CallAnswer answer = call("git_commit", args);
    EXPECT_EQ(answer.ok, c.commits) << answer.value;
    EXPECT_EQ(repo.head() != head, c.commits);
    // The frame finds the repository and re-checks the confirmed state; the
    // commit works in what it found.
    EXPECT_EQ(log.count("rev-parse --show-toplevel"), 1u);
    EXPECT_EQ(log.count("status --porcelain=v2"), 1u);
    // The gate: unmerged paths and staged markers, once each.
    EXPECT_EQ(log.count("ls-files -u"), 1u);
    EXPECT_EQ(log.count("diff --cached --check"), 1u);
    EXPECT_EQ(log.count("commit --no-gpg-sign"), c.commits ? 1u : 0u);
  }
}

TEST_F(GitChanges, StagingAndUnstagingBeforeTheFirstCommit) {
  FixtureRepo repo;
  repo.write("a", "a\n");
  repo.write("dir/b", "b\n");
  repo.write("dir/c", "c\n");
  const Json target = local(open_folder(repo.dir()));
  message(change("git_stage", target, {{"paths", {"."}}}));
  EXPECT_EQ(staged(repo.dir()), (std::vector<std::string>{"a", "dir/b", "dir/c"}));
  // Nothing to restore from: the folder leaves the index, the files stay.
  EXPECT_EQ(message(change("git_unstage", target, {{"paths", {"dir", "not-there"}}}))["message"],
            "rm 'dir/b'\nrm 'dir/c'");
  EXPECT_EQ(staged(repo.dir()), std::vector<std::string>{"a"});
  EXPECT_TRUE(fs::exists(repo.dir() / "dir" / "b"));
}

TEST_F(GitChanges, SelectionsAndPathsAreCheckedBeforeGitRuns) {
  FixtureRepo repo;
  repo.commit("a", "a\n", "first");
  repo.write("a", "changed\n");
  const Json target = local(open_folder(repo.dir()));
  const Json bad_selection = error_json(validation_error("Seleção de arquivos Git inválida."));
  const Json bad_path = error_json(validation_error("Caminho Git inválido."));
  const std::vector<std::string> too_many(5001, "a");
  for (const char* command : {"git_stage", "git_unstage"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(change(command, target, {{"paths", Json::array()}}).value, bad_selection);
    EXPECT_EQ(change(command, target, {{"paths", too_many}}).value, bad_selection);
    EXPECT_EQ(change(command, target, {{"paths", {"a", "x/../../etc"}}}).value, bad_path);
    EXPECT_EQ(change(command, target, {{"paths", {"/etc/passwd"}}}).value, bad_path);
  }
  EXPECT_EQ(staged(repo.dir()), std::vector<std::string>{});
  EXPECT_EQ(change("git_discard", target, {{"relativePath", " "}, {"untracked", false}}).value, bad_path);
  EXPECT_EQ(test::read_file(repo.dir() / "a"), "changed\n");

  const test::CallAnswer unknown = change("git_stage", target, {{"paths", {"nope"}}});
  EXPECT_EQ(unknown.value["message"], "Não foi possível preparar as alterações: fatal: pathspec 'nope' did not match "
                                      "any files");
  // A selection of exactly 5000 entries goes to git in one call.
  EXPECT_TRUE(change("git_stage", target, {{"paths", std::vector<std::string>(5000, "a")}}).ok);
  EXPECT_EQ(staged(repo.dir()), std::vector<std::string>{"a"});
}

TEST_F(GitChanges, LocalIdentity) {
  FixtureRepo repo;
  repo.commit("a", "a\n", "first");
  const Json target = local(open_folder(repo.dir()));
  EXPECT_EQ(message(change("git_set_identity", target, {{"name", "\n Ana Souza \t"}, {"email", "a"}}))["message"],
            "Operação concluída com sucesso.");
  EXPECT_EQ(repo.git({"config", "--local", "user.name"}), "Ana Souza\n");
  EXPECT_EQ(repo.git({"config", "--local", "user.email"}), "a\n");

  const Json refused = error_json(validation_error("Nome ou e-mail Git inválido."));
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "a@b"}, {"a\nb", "a@b"}, {std::string(201, 'n'), "a@b"}, {"Ana", std::string(321, 'e')},
      {"Ana", std::string("a\0b", 3)}};
  for (const auto& [name, email] : bad) {
    EXPECT_EQ(change("git_set_identity", target, {{"name", name}, {"email", email}}).value, refused) << name;
  }
  EXPECT_TRUE(change("git_set_identity", target, {{"name", std::string(200, 'n')}, {"email", std::string(320, 'e')}})
                  .ok);
}

TEST_F(GitChanges, SwitchAndCreateBranches) {
  FixtureRepo repo;
  repo.commit("a", "a\n", "first");
  const Json target = local(open_folder(repo.dir()));
  EXPECT_EQ(message(change("git_switch_branch", target, {{"branch", "  feature "}, {"create", true}}))["message"],
            "Switched to a new branch 'feature'");
  EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "feature\n");
  message(change("git_switch_branch", target, {{"branch", "main"}, {"create", false}}));
  EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "main\n");

  // Git's own rules come after the shared name check, and neither lets a
  // name reach `switch` as an option.
  const test::CallAnswer dots = change("git_switch_branch", target, {{"branch", "a..b"}, {"create", true}});
  EXPECT_EQ(dots.value["message"], "Não foi possível validar o nome da branch: fatal: 'a..b' is not a valid branch name");
  for (const std::string& name : {std::string(" "), std::string(256, 'b'), std::string("a\rb"), std::string("-c")}) {
    EXPECT_EQ(change("git_switch_branch", target, {{"branch", name}, {"create", true}}).value,
              error_json(validation_error("Nome de branch inválido.")));
  }
  EXPECT_EQ(repo.git({"branch", "--format=%(refname:short)"}), "feature\nmain\n");
}

TEST_F(GitChanges, InitialisationNeedsNoConfirmedState) {
  test::TempDir plain;
  const fs::path folder = open_folder(plain.path());
  const test::CallAnswer first = call("git_init", {{"target", local(folder)}});
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_TRUE(first.value["message"].get<std::string>().starts_with("Initialized empty Git repository in "))
      << first.value;
  EXPECT_TRUE(fs::is_directory(folder / ".git"));
  const test::CallAnswer again = call("git_init", {{"target", local(folder)}, {"expectedState", {{"root", "/x"}}}});
  EXPECT_TRUE(again.value["message"].get<std::string>().starts_with("Reinitialized existing Git repository in "))
      << again.value;
}

TEST_F(GitChanges, AMissingConfirmedStateIsRefusedBeforeTrust) {
  FixtureRepo repo;
  ok("local_authorize_root", {{"root", repo.dir().string()}});
  const Json untrusted = local(fs::canonical(repo.dir()));
  const Json refused = error_json(
      validation_error("Atualize o Git antes de executar esta operação; o snapshot esperado é obrigatório."));
  const std::vector<std::pair<std::string, Json>> commands = {
      {"git_stage", {{"paths", {"a"}}}},
      {"git_unstage", {{"paths", {"a"}}}},
      {"git_discard", {{"relativePath", "a"}, {"untracked", true}}},
      {"git_set_identity", {{"name", "a"}, {"email", "b"}}},
      {"git_switch_branch", {{"branch", "b"}, {"create", true}}}};
  for (const auto& [command, own] : commands) {
    Json args = own;
    args["target"] = untrusted;
    EXPECT_EQ(error(command, args), refused) << command;
    args["expectedState"] = nullptr;
    EXPECT_EQ(error(command, args), refused) << command;
    args["expectedState"] = {{"root", "/x"}};
    EXPECT_EQ(error(command, args), error_json(workspace_untrusted_error())) << command;
  }
  EXPECT_EQ(error("git_init", {{"target", untrusted}}), error_json(workspace_untrusted_error()));
}

TEST_F(GitChanges, ARefusedChangeLeavesTheRepositoryAsItWas) {
  FixtureRepo repo;
  repo.commit("a", "a\n", "first");
  repo.write("a", "changed\n");
  repo.write("b", "b\n");
  repo.git({"add", "b"});
  repo.write("u", "u\n");
  const Json target = local(open_folder(repo.dir()));
  const Json confirmed = expectation(target);
  const std::string before = test::GitCommandsFixture::repository_state(repo.dir());

  const std::vector<std::pair<std::string, Json>> commands = {
      {"git_stage", {{"paths", {"a", "u"}}}},
      {"git_unstage", {{"paths", {"b"}}}},
      {"git_discard", {{"relativePath", "u"}, {"untracked", true}}},
      {"git_set_identity", {{"name", "Ana"}, {"email", "a@b"}}},
      {"git_switch_branch", {{"branch", "other"}, {"create", true}}}};
  Json stale = confirmed;
  stale["head"] = std::string(40, '0');
  for (const auto& [command, own] : commands) {
    Json args = own;
    args["target"] = target;
    args["expectedState"] = stale;
    EXPECT_EQ(error(command, args), error_json(validation_error(test::kGitStateChanged))) << command;
  }
  // The stale state is reported before the command's own invalid argument.
  EXPECT_EQ(error("git_stage", {{"target", target}, {"paths", Json::array()}, {"expectedState", stale}}),
            error_json(validation_error(test::kGitStateChanged)));

  mark_turn_running(*agent().turns.lock(), workspace_ids_.begin()->second);
  for (const auto& [command, own] : commands) {
    Json args = own;
    args["target"] = target;
    args["expectedState"] = confirmed;
    EXPECT_EQ(error(command, args), error_json(validation_error(kAgentTurn))) << command;
  }
  EXPECT_EQ(error("git_init", {{"target", target}}), error_json(validation_error(kAgentTurn)));
  // Views answer while the turn runs.
  ok("git_status", {{"target", target}});
  EXPECT_EQ(test::GitCommandsFixture::repository_state(repo.dir()), before);
  EXPECT_TRUE(fs::exists(repo.dir() / "u"));
}

// Changes run one at a time in the whole application, whatever the
// repository; views go on answering meanwhile.
TEST_F(GitChanges, ChangesRunOneAtATimeWhileViewsAnswer) {
  FixtureRepo slow;
  const fs::path started = slow.scratch() / "started";
  const fs::path release = slow.scratch() / "release";
  test::add_slow_filter(slow, started, release);
  slow.write("f.slow", "x\n");
  FixtureRepo quick;
  quick.write("q", "q\n");
  const Json slow_target = local(open_folder(slow.dir()));
  const Json quick_target = local(open_folder(quick.dir()));
  const Json slow_args = {{"target", slow_target}, {"paths", {"f.slow"}}, {"expectedState", expectation(slow_target)}};
  const Json quick_args = {{"target", quick_target}, {"paths", {"q"}}, {"expectedState", expectation(quick_target)}};

  auto first = start("git_stage", slow_args);
  ASSERT_TRUE(test::appears(started));
  auto second = start("git_stage", quick_args, "workspace-1");
  EXPECT_EQ(ok("git_status", {{"target", quick_target}})["files"].size(), 1u);
  EXPECT_EQ(ok("git_head", {{"target", slow_target}})["branch"], "main");
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the second change passed the lock while the first held it";
  EXPECT_EQ(staged(quick.dir()), std::vector<std::string>{});

  // The second change asks the agent with the mutation lock held: a turn
  // that starts while it waits for the agent's answer is seen, and no turn
  // can start between the check and the change.
  std::optional<Guarded<CodexTurnRegistry>::Guard> turns(agent().turns.lock());
  test::write_file(release, "");
  EXPECT_TRUE(first.get().ok);
  FifoRwLock& mutation_lock = *app_->state->get<GitMutationLock>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (mutation_lock.try_lock() && std::chrono::steady_clock::now() < deadline) {
    mutation_lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  mark_turn_running(**turns, workspace_ids_[fs::canonical(quick.dir()).string()]);
  turns.reset();
  const test::CallAnswer refused = second.get();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, error_json(validation_error(kAgentTurn)));
  EXPECT_EQ(staged(slow.dir()), std::vector<std::string>{"f.slow"});
  EXPECT_EQ(staged(quick.dir()), std::vector<std::string>{});
}

// Revoking trust stops git the polite way: it removes its index lock, no
// process of it is left, the change answers workspace_untrusted and the
// mutation lock is free again.
TEST_F(GitChanges, RevokedTrustStopsAStagingWithoutLeavingALock) {
  FixtureRepo repo;
  const fs::path started = repo.scratch() / "started";
  test::add_slow_filter(repo, started, repo.scratch() / "never");
  repo.write("f.slow", "x\n");
  const fs::path root = open_folder(repo.dir());
  const Json target = local(root);
  auto staging = start("git_stage", {{"target", target}, {"paths", {"f.slow"}}, {"expectedState", expectation(target)}});
  ASSERT_TRUE(test::appears(started));
  ASSERT_TRUE(fs::exists(repo.dir() / ".git" / "index.lock")) << "git holds the index while the filter runs";

  ok("workspace_trust_revoke", {{"workspaceId", workspace_ids_[root.string()]}});
  const test::CallAnswer answer = staging.get();
  EXPECT_EQ(answer.value, error_json(workspace_untrusted_error()));
  EXPECT_FALSE(fs::exists(repo.dir() / ".git" / "index.lock"));
  EXPECT_EQ(test::processes_mentioning((repo.scratch() / "slow-filter.sh").string()), std::vector<std::string>{});
  EXPECT_EQ(staged(repo.dir()), std::vector<std::string>{});

  FixtureRepo other;
  other.write("o", "o\n");
  const Json other_target = local(open_folder(other.dir()));
  EXPECT_TRUE(change("git_stage", other_target, {{"paths", {"o"}}}).ok);
}

}  // namespace
}  // namespace qv
