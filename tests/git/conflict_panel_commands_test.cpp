// The conflict panel through the dispatcher on conflicts the real git made
// (merge, rebase, cherry-pick, revert, stash): the state with its block
// counts, the three versions of a file, the operation control, the commit
// preflight and allowing one marker.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "git_commands_fixture.h"
#include "performance/performance.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::FixtureRepo;

constexpr std::string_view kNoOperation = "Não há uma operação Git compatível em andamento.";
constexpr std::string_view kUnsupported = "Esta ação não é suportada pela operação Git atual.";
constexpr std::string_view kAllowed =
    "Verificação concluída: o conteúdo preparado não possui conflitos não autorizados.";

// Commits `files` (path, content; empty content deletes) on the current branch.
void commit_files(FixtureRepo& repo, const std::vector<std::pair<std::string, std::string>>& files,
                  const std::string& message) {
  for (const auto& [path, content] : files) {
    if (content.empty()) {
      repo.git({"rm", "-q", "--", path});
    } else {
      repo.write(path, content);
      repo.git({"add", "--", path});
    }
  }
  repo.git({"commit", "-q", "--allow-empty", "-m", message});
}

// Base, then "feature" and "main" each change what they are given.
void diverge(FixtureRepo& repo, const std::vector<std::pair<std::string, std::string>>& base,
             const std::vector<std::pair<std::string, std::string>>& feature,
             const std::vector<std::pair<std::string, std::string>>& main) {
  repo.git({"config", "user.name", "Tester"});
  repo.git({"config", "user.email", "tester@example.invalid"});
  commit_files(repo, base, "base");
  repo.git({"checkout", "-q", "-b", "feature"});
  commit_files(repo, feature, "feature side");
  repo.git({"checkout", "-q", "main"});
  commit_files(repo, main, "main side");
}

class GitConflictPanel : public test::GitCommandsFixture {
 protected:
  Json read(const std::string& command, const Json& target, Json args = Json::object()) {
    args["target"] = target;
    return ok(command, std::move(args));
  }
  static std::string refusal(const test::CallAnswer& answer) {
    EXPECT_FALSE(answer.ok) << answer.value;
    return answer.value.value("message", "");
  }
};

TEST_F(GitConflictPanel, StateListsEachConflictWithItsTypeAndOpenBlocks) {
  const std::string binary_base("\x00\x01 base", 7);
  FixtureRepo repo;
  diverge(repo,
          {{"both.txt", "a\nb\nc\nd\ne\nf\ng\nh\ni\n"}, {"gone.txt", "g\n"}, {"bin.dat", binary_base}, {"tab\tname.txt", "t\n"}},
          {{"both.txt", "a\nF\nc\nd\ne\nf\ng\nF\ni\n"}, {"gone.txt", ""}, {"bin.dat", std::string("\x00 feature", 9)},
           {"tab\tname.txt", "feature\n"}, {"new.txt", "feature\n"}},
          {{"both.txt", "a\nM\nc\nd\ne\nf\ng\nM\ni\n"}, {"gone.txt", "changed\n"}, {"bin.dat", std::string("\x00 main", 6)},
           {"tab\tname.txt", "main\n"}, {"new.txt", "main\n"}});
  EXPECT_NE(test::fixture_git_status(repo.dir(), {"merge", "-q", "feature"}), 0);
  const fs::path root = open_folder(repo.dir());
  const Json target = local(root);

  const Json state = read("git_conflict_state", target);
  EXPECT_EQ(state["repositoryRoot"], root.string());
  EXPECT_EQ(state["operation"]["kind"], "merge");
  EXPECT_EQ(state["operation"]["inProgress"], true);
  std::vector<std::string> seen;
  for (const Json& file : state["conflicts"]) {
    seen.push_back(file["relativePath"].get<std::string>() + " " + file["status"].get<std::string>() + " " +
                   file["conflictType"].get<std::string>() + " " + std::to_string(file["pendingBlocks"].get<int>()) +
                   (file["structural"].get<bool>() ? " structural" : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"bin.dat UU both_modified 0", "both.txt UU both_modified 2",
                                            "gone.txt UD deleted_by_incoming 0 structural",
                                            "new.txt AA both_added 1", "tab\tname.txt UU both_modified 1"}));
  EXPECT_TRUE(state["elapsedMs"].is_number_unsigned());

  // Blocks resolved in the working file but not staged: listed with none open.
  repo.write("both.txt", "a\nB\nc\nd\ne\nf\ng\nB\ni\n");
  EXPECT_EQ(read("git_conflict_state", target)["conflicts"][1]["pendingBlocks"], 0);

  // Everything staged: no conflict left, the merge still in progress.
  repo.git({"add", "-A"});
  const Json staged = read("git_conflict_state", target);
  EXPECT_TRUE(staged["conflicts"].empty());
  EXPECT_EQ(staged["operation"]["kind"], "merge");
  EXPECT_EQ(staged["operation"]["inProgress"], true);
}

TEST_F(GitConflictPanel, StateOfACleanRepositoryAndOfAStashApplication) {
  FixtureRepo repo;
  diverge(repo, {{"a.txt", "one\n"}}, {}, {});
  const Json target = local(open_folder(repo.dir()));
  const Json clean = read("git_conflict_state", target);
  EXPECT_TRUE(clean["conflicts"].empty());
  EXPECT_EQ(clean["operation"]["kind"], "generic");
  EXPECT_EQ(clean["operation"]["inProgress"], false);

  repo.write("a.txt", "stashed\n");
  repo.git({"stash", "-q"});
  commit_files(repo, {{"a.txt", "committed\n"}}, "moved on");
  EXPECT_NE(test::fixture_git_status(repo.dir(), {"stash", "pop", "-q"}), 0);
  const Json stash = read("git_conflict_state", target);
  EXPECT_EQ(stash["conflicts"].size(), 1u);
  EXPECT_EQ(stash["operation"]["kind"], "generic");
  EXPECT_EQ(stash["operation"]["inProgress"], true);
  // No known operation: nothing to continue, skip or abort.
  for (const char* action : {"continue", "skip", "abort"}) {
    EXPECT_EQ(refusal(change("git_run_conflict_operation", target, {{"action", action}})), kNoOperation) << action;
  }
}

TEST_F(GitConflictPanel, ContentShowsTheIndexVersionsDecodedForDisplay) {
  FixtureRepo repo;
  diverge(repo,
          {{"text.txt", "base\n"}, {"gone.txt", "g\n"}, {"latin.txt", "caf\xe9\n"}, {"bom.txt", "\xEF\xBB\xBFx\r\ny\r\n"}},
          {{"text.txt", "feature\n"}, {"gone.txt", ""}, {"latin.txt", "f\xe9\n"}, {"bom.txt", "\xEF\xBB\xBFx\r\nF\r\n"},
           {"added.txt", "feature"}},
          {{"text.txt", "main\n"}, {"gone.txt", "main\n"}, {"latin.txt", "m\xe9\n"}, {"bom.txt", "\xEF\xBB\xBFx\r\nM\r\n"},
           {"added.txt", "main"}});
  EXPECT_NE(test::fixture_git_status(repo.dir(), {"merge", "-q", "feature"}), 0);
  const Json target = local(open_folder(repo.dir()));
  auto content = [&](const std::string& path) { return read("git_conflict_content", target, {{"relativePath", path}}); };

  const Json text = content("text.txt");
  EXPECT_EQ(text["relativePath"], "text.txt");
  EXPECT_EQ(text["operation"]["kind"], "merge");
  EXPECT_EQ(text["base"]["text"], "base\n");
  EXPECT_EQ(text["current"]["text"], "main\n");
  EXPECT_EQ(text["incoming"]["text"], "feature\n");
  EXPECT_EQ(text["current"].dump().find(R"("contentBase64":null)") != std::string::npos, true);
  EXPECT_EQ(text["structural"], false);
  EXPECT_EQ(text["incoming"]["mode"], "100644");
  EXPECT_EQ(text["incoming"]["objectId"], repo.git({"rev-parse", "feature:text.txt"}).substr(0, 40));

  const Json gone = content("gone.txt");
  EXPECT_TRUE(gone["incoming"].is_null());
  EXPECT_EQ(gone["structural"], true);
  EXPECT_TRUE(content("added.txt")["base"].is_null());
  EXPECT_EQ(content("added.txt")["current"]["finalNewline"], false);

  const Json latin = content("latin.txt");
  EXPECT_EQ(latin["current"]["binary"], true);
  EXPECT_TRUE(latin["current"]["text"].is_null());
  EXPECT_EQ(latin["current"]["contentBase64"], "bekK");

  const Json bom = content("bom.txt")["current"];
  EXPECT_EQ(bom["hasBom"], true);
  EXPECT_EQ(bom["text"], "x\r\nM\r\n");
  EXPECT_EQ(bom["size"], 9);
  EXPECT_EQ(bom["lineEnding"], "crlf");
  EXPECT_EQ(bom["finalNewline"], true);

  for (const std::string path : {"./text.txt", "TEXT.txt", "clean.txt"}) {
    EXPECT_EQ(refusal(call("git_conflict_content", {{"target", target}, {"relativePath", path}})),
              "O arquivo não está mais em conflito.")
        << path;
  }
  EXPECT_EQ(refusal(call("git_conflict_content", {{"target", target}, {"relativePath", "../x"}})),
            "Caminho Git inválido.");
}

TEST_F(GitConflictPanel, LinkAndModeConflictsAreStructural) {
  FixtureRepo repo;
  repo.git({"config", "user.name", "Tester"});
  repo.git({"config", "user.email", "tester@example.invalid"});
  const fs::path link = repo.dir() / "link";
  const fs::path script = repo.dir() / "run.sh";
  // Each side points the link elsewhere and edits the script; the incoming
  // side also makes the script executable.
  auto side = [&](const std::string& name, bool executable) {
    fs::remove(link);
    fs::create_symlink("to-" + name, link);
    repo.write("run.sh", "echo " + name + "\n");
    if (executable) fs::permissions(script, fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add);
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", name});
  };
  side("base", false);
  repo.git({"checkout", "-q", "-b", "feature"});
  side("feature", true);
  repo.git({"checkout", "-q", "main"});
  side("main", false);
  EXPECT_NE(test::fixture_git_status(repo.dir(), {"merge", "-q", "feature"}), 0);
  const Json target = local(open_folder(repo.dir()));

  const Json state = read("git_conflict_state", target);
  ASSERT_EQ(state["conflicts"].size(), 2u) << state;
  for (const Json& file : state["conflicts"]) {
    EXPECT_EQ(file["conflictType"], "both_modified") << file;
    EXPECT_EQ(file["structural"], true) << file;
  }
  EXPECT_EQ(state["conflicts"][1]["pendingBlocks"], 1);

  const Json versions = read("git_conflict_content", target, {{"relativePath", "link"}});
  EXPECT_EQ(versions["structural"], true);
  EXPECT_EQ(versions["current"]["mode"], "120000");
  EXPECT_EQ(versions["current"]["text"], "to-main");
  EXPECT_EQ(versions["incoming"]["text"], "to-feature");
  const Json modes = read("git_conflict_content", target, {{"relativePath", "run.sh"}});
  EXPECT_EQ(modes["base"]["mode"], "100644");
  EXPECT_EQ(modes["incoming"]["mode"], "100755");
}

TEST_F(GitConflictPanel, AVersionOver8MiBIsRefusedAndOneAtTheLimitShown) {
  const std::string at_limit(8 * 1024 * 1024, 'a');
  FixtureRepo repo;
  diverge(repo, {{"big.txt", "base\n"}, {"edge.txt", "base\n"}}, {{"big.txt", at_limit + "b"}, {"edge.txt", at_limit}},
          {{"big.txt", "main\n"}, {"edge.txt", "main\n"}});
  EXPECT_NE(test::fixture_git_status(repo.dir(), {"merge", "-q", "feature"}), 0);
  const Json target = local(open_folder(repo.dir()));
  const test::CallAnswer big = call("git_conflict_content", {{"target", target}, {"relativePath", "big.txt"}});
  EXPECT_EQ(big.value["kind"], "file_too_large") << big.value;
  EXPECT_EQ(big.value["message"], "O arquivo tem 8.0 MB e ultrapassa o limite de 8.0 MB para edição.");
  const Json edge = read("git_conflict_content", target, {{"relativePath", "edge.txt"}});
  EXPECT_EQ(edge["incoming"]["size"], at_limit.size());
}

TEST_F(GitConflictPanel, OperationControlThroughRealGit) {
  // Merge: continue gated by the preflight, skip refused, abort allowed.
  {
    FixtureRepo repo;
    diverge(repo, {{"a.txt", "base\n"}}, {{"a.txt", "feature\n"}}, {{"a.txt", "main\n"}});
    EXPECT_NE(test::fixture_git_status(repo.dir(), {"merge", "-q", "feature"}), 0);
    const Json target = local(open_folder(repo.dir()));
    EXPECT_EQ(read("git_conflict_operation", target)["kind"], "merge");
    EXPECT_EQ(refusal(change("git_run_conflict_operation", target, {{"action", "continue"}})),
              "Não é possível criar o commit: existem 1 arquivo(s) com conflitos não resolvidos.");
    EXPECT_EQ(refusal(change("git_run_conflict_operation", target, {{"action", "skip"}})), kUnsupported);
    EXPECT_FALSE(call("git_run_conflict_operation",
                      {{"target", target}, {"action", "Skip"}, {"expectedState", expectation(target)}})
                     .ok);
    ASSERT_TRUE(change("git_run_conflict_operation", target, {{"action", "abort"}}).ok);
    EXPECT_FALSE(fs::exists(repo.dir() / ".git" / "MERGE_HEAD"));
    EXPECT_EQ(test::read_file(repo.dir() / "a.txt"), "main\n");
    EXPECT_EQ(read("git_conflict_operation", target)["inProgress"], false);
  }
  // Merge continued once resolved, a staged marker line allowed first: git
  // keeps its prepared message.
  {
    FixtureRepo repo;
    diverge(repo, {{"a.txt", "base\n"}}, {{"a.txt", "feature\n"}}, {{"a.txt", "main\n"}});
    EXPECT_NE(test::fixture_git_status(repo.dir(), {"merge", "-q", "feature"}), 0);
    const Json target = local(open_folder(repo.dir()));
    repo.write("a.txt", "both\n=======\n");
    repo.git({"add", "a.txt"});
    EXPECT_EQ(refusal(change("git_run_conflict_operation", target, {{"action", "continue"}})),
              "Não é possível criar o commit: existem 1 marcador(es) de conflito no conteúdo preparado.");
    EXPECT_TRUE(fs::exists(repo.dir() / ".git" / "MERGE_HEAD"));
    const Json marker = read("git_commit_preflight", target)["markers"][0];
    ASSERT_TRUE(change("git_allow_conflict_marker", target, {{"finding", marker}}).ok);
    ASSERT_TRUE(change("git_run_conflict_operation", target, {{"action", "continue"}}).ok);
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Merge branch 'feature'\n");
  }
  // Rebase: skip drops the conflicting commit and finishes.
  {
    FixtureRepo repo;
    diverge(repo, {{"a.txt", "base\n"}}, {{"a.txt", "feature\n"}}, {{"a.txt", "main\n"}});
    repo.git({"checkout", "-q", "feature"});
    EXPECT_NE(test::fixture_git_status(repo.dir(), {"rebase", "main"}), 0);
    const Json target = local(open_folder(repo.dir()));
    const Json operation = read("git_conflict_operation", target);
    EXPECT_EQ(operation["kind"], "rebase");
    EXPECT_EQ(operation["canSkip"], true);
    ASSERT_TRUE(change("git_run_conflict_operation", target, {{"action", "skip"}}).ok);
    EXPECT_EQ(read("git_conflict_operation", target)["inProgress"], false);
    EXPECT_EQ(repo.head(), test::trimmed(repo.git({"rev-parse", "main"})));
  }
  // Cherry-pick continued after resolving; a revert aborted.
  {
    FixtureRepo repo;
    diverge(repo, {{"a.txt", "base\n"}}, {{"a.txt", "feature\n"}}, {{"a.txt", "main\n"}});
    EXPECT_NE(test::fixture_git_status(repo.dir(), {"cherry-pick", "feature"}), 0);
    const Json target = local(open_folder(repo.dir()));
    EXPECT_EQ(read("git_conflict_operation", target)["kind"], "cherry_pick");
    repo.write("a.txt", "picked\n");
    repo.git({"add", "a.txt"});
    const test::CallAnswer picked = change("git_run_conflict_operation", target, {{"action", "continue"}});
    ASSERT_TRUE(picked.ok) << picked.value;
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "feature side\n");

    repo.write("a.txt", "again\n");
    repo.git({"commit", "-q", "-am", "again"});
    EXPECT_NE(test::fixture_git_status(repo.dir(), {"revert", "--no-edit", "HEAD~1"}), 0);
    EXPECT_EQ(read("git_conflict_operation", target)["kind"], "revert");
    ASSERT_TRUE(change("git_run_conflict_operation", target, {{"action", "abort"}}).ok);
    EXPECT_EQ(test::read_file(repo.dir() / "a.txt"), "again\n");
  }
}

TEST_F(GitConflictPanel, PreflightFindsStagedMarkersAndAllowingOneLetsItThrough) {
  FixtureRepo repo;
  diverge(repo, {{"a.txt", "base\n"}}, {}, {});
  // Markers in a text file, a CRLF file, a file whose name holds a line feed
  // (read by `show`), a binary file and an invalid UTF-8 file.
  repo.write("docs/guide.md", "Title\n=======\ntext\n<<<<<<< HEAD\n");
  repo.write("crlf.txt", "x\r\n=======\r\n");
  repo.write("line\nfeed.txt", "=======\n");
  repo.write("bin.dat", std::string("=======\n\x00", 9));
  repo.write("latin.txt", "caf\xe9\n>>>>>>> theirs\n");
  repo.git({"add", "-A"});
  const Json target = local(open_folder(repo.dir()));

  const Json preflight = read("git_commit_preflight", target);
  EXPECT_EQ(preflight["allowed"], false);
  EXPECT_EQ(preflight["summary"],
            "Não é possível criar o commit: existem 5 marcador(es) de conflito no conteúdo preparado.");
  std::vector<std::string> seen;
  for (const Json& marker : preflight["markers"]) {
    seen.push_back(marker["relativePath"].get<std::string>() + ":" + std::to_string(marker["line"].get<int>()) + " " +
                   marker["marker"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"crlf.txt:2 =======", "docs/guide.md:2 =======",
                                            "docs/guide.md:4 <<<<<<<", "latin.txt:2 >>>>>>>",
                                            "line\nfeed.txt:1 ======="}));
  EXPECT_EQ(preflight["operation"]["kind"], "generic");

  // Allowing needs the finding as a fresh check still lists it.
  Json stale = preflight["markers"][0];
  stale["fingerprint"] = std::string(64, '0');
  EXPECT_EQ(refusal(change("git_allow_conflict_marker", target, {{"finding", stale}})),
            "O marcador mudou desde a verificação. Execute a verificação novamente.");

  Json after;
  for (std::size_t i = 0; i < preflight["markers"].size(); ++i) {
    Json finding = preflight["markers"][i];
    finding["marker"] = "ignored";
    const test::CallAnswer allowed = change("git_allow_conflict_marker", target, {{"finding", finding}});
    ASSERT_TRUE(allowed.ok) << allowed.value;
    after = allowed.value;
    EXPECT_EQ(after["markers"].size(), preflight["markers"].size() - i - 1);
  }
  EXPECT_EQ(after["allowed"], true);
  EXPECT_EQ(after["summary"], kAllowed);
  EXPECT_EQ(read("git_commit_preflight", target)["allowed"], true);

  // The commit goes through with the allowed markers; a changed file's
  // allowance lapses.
  ASSERT_TRUE(change("git_commit", target, {{"message", "docs"}}).ok);
  repo.write("docs/guide.md", "Title\n=======\ntext\n<<<<<<< HEAD\nmore\n=======\n");
  repo.git({"add", "-A"});
  EXPECT_EQ(read("git_commit_preflight", target)["markers"].size(), 3u);
}

// A listing long enough to be read by several cat-file processes at once:
// the findings still come in the listing's order, each file once.
TEST_F(GitConflictPanel, PreflightOfALongListingKeepsItsOrder) {
  FixtureRepo repo;
  repo.commit("README", "r\n", "base");
  std::vector<std::string> expected;
  for (int i = 0; i < 2100; ++i) {
    const std::string name = fmt::format("d{:02}/f{:04}.txt", i % 7, i);
    repo.write(name, i % 3 == 0 ? "text\n" : "text\n=======\n");
    if (i % 3 != 0) expected.push_back(name);
  }
  repo.git({"add", "-A"});
  std::sort(expected.begin(), expected.end());
  const Json target = local(open_folder(repo.dir()));
  const Json preflight = read("git_commit_preflight", target);
  std::vector<std::string> seen;
  for (const Json& marker : preflight["markers"]) {
    EXPECT_EQ(marker["line"], 2);
    seen.push_back(marker["relativePath"].get<std::string>());
  }
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace qv
