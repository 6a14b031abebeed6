// The pure checks and texts of the remote and workflow commands: remote URLs,
// stash list lines, and the rebase todo with its sequence editor.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "errors/app_error.h"
#include "git/local_refs.h"
#include "git/local_runner.h"
#include "git/rebase.h"
#include "git/remotes.h"
#include "git/ssh_runner.h"
#include "git/stashes.h"
#include "runtime/process.h"
#include "git_fixture.h"
#include "support/temp_dir.h"
#include "text/shell_quote.h"

namespace qv {
namespace {

// The error `fn` throws, or none.
template <class F>
std::optional<AppError> failure(F&& fn) {
  try {
    fn();
  } catch (const AppError& error) {
    return error;
  }
  return std::nullopt;
}

// What a look at the files tells of a revision: plain names and full ids,
// loose or packed, and nothing where git's rules could pick another ref or
// the text is an expression.
TEST(GitLocalCommitGuess, PlainNamesAndFullIdsOnly) {
  test::FixtureRepo repo;
  const std::string head = repo.commit("a.txt", "a\n", "a");
  repo.git({"branch", "dup"});
  repo.git({"tag", "dup"});
  const std::filesystem::path git_dir = repo.dir() / ".git";
  std::string upper = head;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const bool packed : {false, true}) {
    if (packed) repo.git({"pack-refs", "--all"});
    struct Case {
      std::string revision;
      std::optional<std::string> guess;
    };
    for (const Case& c : std::vector<Case>{{"HEAD", head},
                                           {"main", head},
                                           {upper, head},
                                           {"dup", std::nullopt},
                                           {"main~1", std::nullopt},
                                           {"../main", std::nullopt},
                                           {"missing", std::nullopt},
                                           {head.substr(0, 12), std::nullopt}}) {
      EXPECT_EQ(guess_local_commit(git_dir, c.revision), c.guess) << c.revision << (packed ? " packed" : " loose");
    }
  }
}

// A ref is called surely absent only where git's own lookup finds nothing:
// each place git tries, loose and then packed, makes the name present, and
// so do what the files cannot tell (another ref store, a name with a path).
TEST(GitLocalRefAbsence, SurelyAbsentOnlyWhereGitFindsNothing) {
  test::FixtureRepo repo;
  const std::string head = repo.commit("a.txt", "a\n", "a");
  const std::filesystem::path git_dir = repo.dir() / ".git";
  const auto verify_fails = [&](const std::string& name) {
    return test::fixture_git_status(repo.dir(), {"rev-parse", "-q", "--verify", name}) == 1;
  };
  EXPECT_TRUE(local_ref_surely_absent(git_dir, "MERGE_HEAD"));
  EXPECT_TRUE(verify_fails("MERGE_HEAD"));
  struct Case {
    std::string name;
    std::vector<std::string> make;  // git arguments that create the ref; none: a file
    std::string file;
  };
  for (const bool packed : {false, true}) {
    for (const Case& c : std::vector<Case>{{"REVERT_HEAD", {}, "REVERT_HEAD"},
                                           {"PLAIN_UNDER_REFS", {"update-ref", "refs/PLAIN_UNDER_REFS", head}, ""},
                                           {"MERGE_HEAD", {"tag", "MERGE_HEAD"}, ""},
                                           {"CHERRY_PICK_HEAD", {"branch", "CHERRY_PICK_HEAD"}, ""},
                                           {"REBASE_HEAD", {"update-ref", "refs/remotes/REBASE_HEAD", head}, ""},
                                           {"ORIGIN_X", {"update-ref", "refs/remotes/ORIGIN_X/HEAD", head}, ""}}) {
      const std::string label = c.name + (packed ? " packed" : " loose");
      if (c.make.empty()) {
        std::ofstream(git_dir / c.file) << head << "\n";
      } else {
        repo.git(c.make);
        if (packed) repo.git({"pack-refs", "--all"});
      }
      EXPECT_FALSE(verify_fails(c.name)) << label;
      EXPECT_FALSE(local_ref_surely_absent(git_dir, c.name)) << label;
      // Removed again for the next round.
      if (c.make.empty()) {
        std::filesystem::remove(git_dir / c.file);
      } else {
        const std::string ref = c.make[0] == "tag"      ? "refs/tags/" + c.name
                                : c.make[0] == "branch" ? "refs/heads/" + c.name
                                                        : c.make[1];
        repo.git({"update-ref", "-d", ref});
      }
      EXPECT_TRUE(local_ref_surely_absent(git_dir, c.name)) << label << " removed";
      EXPECT_TRUE(verify_fails(c.name)) << label << " removed";
    }
  }
  EXPECT_FALSE(local_ref_surely_absent(git_dir, "refs/heads/x"));
  EXPECT_FALSE(local_ref_surely_absent(git_dir, "../MERGE_HEAD"));
  std::filesystem::create_directories(git_dir / "reftable");
  EXPECT_FALSE(local_ref_surely_absent(git_dir, "MERGE_HEAD"));
}

// Which repositories keep their metadata in a .git folder of their own.
TEST(GitLocalRefAbsence, OwnGitFolderOnlyForARealFolderThatBorrowsNothing) {
  test::FixtureRepo repo;
  repo.commit("a.txt", "a\n", "a");
  EXPECT_EQ(own_git_folder(repo.dir()), repo.dir() / ".git");
  const auto linked = repo.scratch() / "linked";
  repo.git({"worktree", "add", "-q", linked.string()});
  EXPECT_EQ(own_git_folder(linked), std::nullopt);
  const auto pointing = repo.scratch() / "pointing";
  std::filesystem::create_directories(pointing);
  std::filesystem::create_directory_symlink(repo.dir() / ".git", pointing / ".git");
  EXPECT_EQ(own_git_folder(pointing), std::nullopt);
  EXPECT_EQ(own_git_folder(repo.scratch() / "missing"), std::nullopt);
}

TEST(GitRemoteUrls, CredentialsNeverReachTheConfiguration) {
  const AppError invalid = validation_error("URL do remote inválida.");
  const AppError credential =
      app_error_with_suggestion(validation_error("Não coloque usuário, token ou senha na URL do remote."),
                                "Use uma URL HTTPS limpa; o Git Credential Manager abrirá o login seguro.");
  struct Case {
    std::string url;
    std::optional<AppError> refusal;
  };
  for (const Case& c : std::vector<Case>{
           {"  https://example.com/a.git\t", std::nullopt},
           {"https://example.com/team@x/a.git", std::nullopt},
           {"http://", std::nullopt},
           {"git@example.com:team/a.git", std::nullopt},
           {"ssh://git@example.com:2222/a.git", std::nullopt},
           {"ssh://example.com/a:b@c", std::nullopt},
           {"file:///srv/a.git", std::nullopt},
           {"/srv/a.git", std::nullopt},
           {"a\tb", std::nullopt},
           {"https://token@example.com/a.git", credential},
           {"https://user:secret@example.com/a.git", credential},
           {"HTTPS://user@example.com", credential},
           {"Http://user@example.com", credential},
           {"ssh://git:secret@example.com/a.git", credential},
           {"ftp://u:p@example.com/a.git", credential},
           {"git://u:p@example.com/a.git", credential},
           {"git+ssh://u:@example.com/a.git", credential},
           {"https:/u:p@example.com/x", credential},
           {"https:u:p@host/x", credential},
           {"HTTPS:/token@example.com/x", credential},
           {"Http:user@example.com", credential},
           {"https:///u:p@example.com/x", credential},
           {"http:@example.com", credential},
           {"https:/example.com/team@x/a.git", std::nullopt},
           {"https:example.com/a@b", std::nullopt},
           {"httpx:/u:p@example.com", std::nullopt},
           {"http:", std::nullopt},
           {"", invalid},
           {" \u00a0 ", invalid},
           {"-uhttps://example.com", invalid},
           {"https://example.com/\na", invalid},
           {"https://example.com/\ra", invalid},
           {std::string("https://e.com/\0a", 16), invalid},
           {std::string(2049, 'a'), invalid},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(failure([&] { validate_git_remote_url(c.url); }), c.refusal);
  }
  EXPECT_EQ(validate_git_remote_url("  https://example.com/a.git\t"), "https://example.com/a.git");
  EXPECT_EQ(validate_git_remote_url(" " + std::string(2048, 'a') + " "), std::string(2048, 'a'));
}

TEST(GitStashLines, FieldsAreCutAtTheFirstThreeNuls) {
  using namespace std::string_literals;
  const auto entry = parse_git_stash_line("stash@{0}\0abc\0" "2024-01-02T03:04:05Z\0WIP https://u:p@h/x\0tail"s);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->selector, "stash@{0}");
  EXPECT_EQ(entry->hash, "abc");
  EXPECT_EQ(entry->created_at, "2024-01-02T03:04:05Z");
  EXPECT_EQ(entry->subject, "WIP https://***@h/x\0tail"s);
  EXPECT_FALSE(parse_git_stash_line("stash@{0}\0abc\0date"s));
  EXPECT_FALSE(parse_git_stash_line(""));
}

GitRebasePreview plan_of(std::vector<std::string> hashes) {
  GitRebasePreview plan;
  for (std::string& hash : hashes) plan.commits.push_back({std::move(hash), "s", GitRebaseAction::Pick, {}});
  return plan;
}

GitRebaseStep step(std::string hash, GitRebaseAction action, std::optional<std::string> message = {}) {
  return {std::move(hash), "", action, std::move(message)};
}

TEST(GitRebaseTodo, StepsMustNameThePlansCommitsInAnyOrder) {
  using A = GitRebaseAction;
  const GitRebasePreview plan = plan_of({"a1", "b2", "c3"});
  EXPECT_EQ(build_rebase_todo(plan, {step("c3", A::Pick), step("a1", A::Drop, "ignored\n"), step("b2", A::Fixup)}),
            "pick c3\ndrop a1\nfixup b2\n");
  EXPECT_EQ(collect_rebase_step_hashes({step("b", A::Pick), step("a", A::Pick), step("b", A::Drop)}),
            (std::vector<std::string>{"a", "b"}));

  const AppError mismatch = validation_error("O plano não corresponde aos commits revisados. Atualize a prévia.");
  const AppError squash = validation_error("Squash/fixup precisam de um commit anterior mantido no plano.");
  const AppError reword =
      validation_error("Informe uma mensagem de até 500 bytes em uma linha para renomear o commit.");
  struct Case {
    std::string name;
    std::vector<GitRebaseStep> steps;
    std::optional<AppError> refusal;
  };
  for (const Case& c : std::vector<Case>{
           {"missing", {step("a1", A::Pick), step("b2", A::Pick)}, mismatch},
           {"twice", {step("a1", A::Pick), step("a1", A::Pick), step("b2", A::Pick)}, mismatch},
           {"unknown", {step("a1", A::Pick), step("b2", A::Pick), step("zz", A::Pick)}, mismatch},
           {"empty", {}, mismatch},
           {"squash first", {step("a1", A::Squash), step("b2", A::Pick), step("c3", A::Pick)}, squash},
           {"fixup after drops", {step("a1", A::Drop), step("b2", A::Drop), step("c3", A::Fixup)}, squash},
           {"pick drop squash", {step("a1", A::Pick), step("b2", A::Drop), step("c3", A::Squash)}, std::nullopt},
           {"reword absent", {step("a1", A::Reword), step("b2", A::Pick), step("c3", A::Pick)}, reword},
           {"reword blank", {step("a1", A::Reword, " \t "), step("b2", A::Pick), step("c3", A::Pick)}, reword},
           {"reword line break", {step("a1", A::Reword, "a\nb"), step("b2", A::Pick), step("c3", A::Pick)}, reword},
           {"reword 501", {step("a1", A::Reword, std::string(501, 'x')), step("b2", A::Pick), step("c3", A::Pick)},
            reword},
           {"reword 500 trimmed",
            {step("a1", A::Reword, "\n " + std::string(500, 'x') + "\r\n"), step("b2", A::Pick), step("c3", A::Pick)},
            std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure([&] { build_rebase_todo(plan, c.steps); }), c.refusal);
  }
  EXPECT_EQ(build_rebase_todo(plan, {step("a1", A::Reword, " it's\tdone "), step("b2", A::Pick), step("c3", A::Pick)}),
            "pick a1\nexec git commit --amend --only -m 'it'\\''s\tdone'\npick b2\npick c3\n");
}

// The editor value, run the way git runs a sequence editor (through the
// shell, with the todo file's path as one more argument), writes the text
// over the file byte for byte.
TEST(GitRebaseTodo, TheSequenceEditorWritesTheTextExactly) {
  test::TempDir dir;
  const std::filesystem::path todo_file = dir.path() / "git-rebase-todo";
  test::write_file(todo_file, "git's own todo\n");
  const std::string text = "pick a\nexec git commit --amend --only -m " +
                           text::shell_quote("it's \"$(touch pwned)\" `id` \\n %s\t$HOME") + "\n";
  const std::string config = rebase_sequence_editor_config(text);
  ASSERT_TRUE(config.starts_with(kSequenceEditorPrefix));
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", config.substr(kSequenceEditorPrefix.size()) + " \"$@\"", "editor", todo_file.string()};
  spec.cwd = dir.path();
  const auto output = run_and_capture(spec, std::chrono::seconds(20));
  ASSERT_TRUE(output);
  EXPECT_EQ(output->exit_code, 0) << output->stderr_bytes;
  EXPECT_EQ(test::read_file(todo_file), text);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

// What a run hands to exec: the arguments, the sequence editor's variable,
// and git's own variable for "-c" settings, where each apostrophe takes four
// bytes; over SSH also the whole command line.
TEST(GitExecStrings, TheLongestStringIsMeasuredAsExecSeesIt) {
  const LocalGitExecutor local("/tmp");
  EXPECT_EQ(local.longest_exec_string({"status", "--porcelain"}), 12u);
  const std::string quotes(1000, '\'');
  EXPECT_EQ(local.longest_exec_string({"-c", "k=" + quotes, "rebase"}),
            std::string_view("GIT_CONFIG_PARAMETERS=").size() + 1 + 1002 + 3000 + 6);
  EXPECT_EQ(local.longest_exec_string({"-c", "sequence.editor=" + std::string(200, 'e')}),
            std::string_view("GIT_CONFIG_PARAMETERS=").size() + 1 + 216 + 6);
  EXPECT_EQ(local.longest_exec_string({"x", "sequence.editor=" + std::string(200, 'e')}),
            std::string_view("GIT_SEQUENCE_EDITOR=").size() + 200 + 1);
  const SshGitExecutor remote(SshGitSession{WindowProfileKey{"", "p"}}, "/srv/r", nullptr);
  EXPECT_EQ(remote.longest_exec_string({"status"}), ssh_git_run_line("/srv/r", {"status"}).size() + 1);
}

}  // namespace
}  // namespace qv
