// Stashes, revision preview, integration and the visual rebase through the
// dispatcher, on local fixture repositories.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git/local_runner.h"
#include "git/rebase.h"
#include "git_commands_fixture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::FixtureRepo;

constexpr std::string_view kDirty =
    "Faça commit ou guarde as alterações em um stash antes de integrar ou restaurar alterações.";
constexpr std::string_view kInProgress = "Conclua ou aborte a operação Git em andamento antes de iniciar outra.";

class GitWorkflows : public test::GitCommandsFixture {
 protected:
  // A repository with an identity of its own, for the commits git makes.
  Json open_repo(FixtureRepo& repo) {
    repo.git({"config", "user.name", "Ana"});
    repo.git({"config", "user.email", "ana@example.invalid"});
    return local(open_folder(repo.dir()));
  }

  std::string message(const test::CallAnswer& answer) {
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value.value("message", "");
  }
  std::string refusal(const test::CallAnswer& answer) {
    EXPECT_FALSE(answer.ok) << answer.value;
    return answer.value.is_object() ? answer.value.value("message", "") : answer.value.get<std::string>();
  }
  static std::string rev(const FixtureRepo& repo, const std::string& name) {
    return test::trimmed(repo.git({"rev-parse", name}));
  }
  static std::vector<std::string> subjects(const FixtureRepo& repo, const std::string& range) {
    return lines(repo.git({"log", "--format=%s", "--reverse", range}));
  }
};

TEST_F(GitWorkflows, StashesAreListedPreviewedAndActedOnByIdentity) {
  FixtureRepo repo;
  repo.commit("a.txt", "a\n", "first");
  const Json target = open_repo(repo);
  EXPECT_EQ(ok("git_stashes", {{"target", target}}), Json::array());

  repo.write("a.txt", "changed\n");
  repo.write("new.txt", "untracked\n");
  EXPECT_TRUE(message(change("git_stash_save", target, {{"message", "  first save \n"}})).starts_with("Saved "));
  EXPECT_TRUE(repo.git({"status", "--porcelain"}).empty()) << "untracked files are stashed too";
  repo.write("a.txt", "again\n");
  message(change("git_stash_save", target, {{"message", nullptr}}));

  const Json stashes = ok("git_stashes", {{"target", target}});
  ASSERT_EQ(stashes.size(), 2u) << stashes;
  EXPECT_EQ(stashes[1]["selector"], "stash@{1}");
  EXPECT_EQ(stashes[1]["subject"], "On main: first save");
  EXPECT_EQ(stashes[1]["hash"], rev(repo, "stash@{1}"));
  EXPECT_EQ(stashes[1]["createdAt"], test::trimmed(repo.git({"log", "-1", "--format=%cI", "stash@{1}"})));
  const std::string older = stashes[1]["hash"];

  const Json preview = ok("git_stash_preview", {{"target", target},
                                                {"selector", "stash@{1}"},
                                                {"expectedHash", "  " + test::trimmed(repo.git({"rev-parse", "stash@{1}"})) + " "}});
  EXPECT_EQ(preview["relativePath"], "stash@{1}");
  EXPECT_EQ(preview["staged"], false);
  EXPECT_EQ(preview["binary"], false);
  EXPECT_EQ(preview["truncated"], false);
  EXPECT_NE(preview["patch"].get<std::string>().find("+untracked"), std::string::npos) << preview;
  EXPECT_NE(preview["patch"].get<std::string>().find("+changed"), std::string::npos) << preview;

  std::string upper = older;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto preview_of = [&](const std::string& selector, const std::string& hash) {
    return call("git_stash_preview", {{"target", target}, {"selector", selector}, {"expectedHash", hash}});
  };
  EXPECT_TRUE(preview_of("stash@{1}", upper).ok);
  EXPECT_EQ(refusal(preview_of("stash@{0}", older)), test::kGitStateChanged);
  EXPECT_EQ(refusal(preview_of("stash@{ 1}", older)), test::kGitStateChanged);
  EXPECT_EQ(refusal(preview_of("stash@{1}", older.substr(0, 12))), test::kGitStateChanged);
  EXPECT_EQ(refusal(preview_of("stash@{1}", "xyz1234")), "Identificador de commit inválido.");

  // Apply needs a clean tree; drop does not.
  const auto action = [&](const std::string& selector, const std::string& hash, const std::string& verb) {
    return change("git_stash_action", target, {{"selector", selector}, {"expectedHash", hash}, {"action", verb}});
  };
  repo.write("loose.txt", "x\n");
  EXPECT_EQ(refusal(action("stash@{1}", older, "apply")), kDirty);
  fs::remove(repo.dir() / "loose.txt");
  EXPECT_EQ(refusal(action("stash@{0}", older, "apply")), test::kGitStateChanged);
  EXPECT_EQ(refusal(action("stash@{1}", older, "Apply")),
            "invalid args `action` for command `git_stash_action`: unknown variant `Apply`, expected `apply` or `drop`");
  message(action("stash@{1}", upper, "apply"));
  EXPECT_EQ(test::read_file(repo.dir() / "new.txt"), "untracked\n");
  repo.write("dirty.txt", "d\n");
  message(action("stash@{1}", older, "drop"));
  const Json left = ok("git_stashes", {{"target", target}});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0]["hash"], older);

  repo.git({"reset", "-q", "--hard"});
  repo.git({"clean", "-qfd"});
  message(change("git_stash_pop", target, Json::object()));
  EXPECT_EQ(test::read_file(repo.dir() / "a.txt"), "again\n");
  EXPECT_TRUE(refusal(change("git_stash_pop", target, Json::object()))
                  .starts_with("Não foi possível restaurar o stash mais recente: "));
}

TEST_F(GitWorkflows, StashDescriptionsAreCheckedInBytes) {
  FixtureRepo repo;
  repo.commit("a.txt", "a\n", "first");
  const Json target = open_repo(repo);
  const std::string before = repository_state(repo.dir());
  for (const std::string& bad : {std::string(501, 'x'), std::string("a\nb"), std::string("a\rb"),
                                 [] { std::string s; for (int i = 0; i < 251; ++i) s += "ç"; return s; }()}) {
    repo.write("a.txt", "changed\n");
    EXPECT_EQ(refusal(change("git_stash_save", target, {{"message", bad}})), "Descrição do stash inválida.");
  }
  EXPECT_EQ(repository_state(repo.dir()), before);
  std::string cedillas;
  for (int i = 0; i < 250; ++i) cedillas += "ç";
  for (const std::string& good : {cedillas, std::string("-tab\tbetween\n")}) {
    repo.write("a.txt", good);
    message(change("git_stash_save", target, {{"message", good}}));
  }
  EXPECT_EQ(ok("git_stashes", {{"target", target}})[0]["subject"], "On main: -tab\tbetween");
}

// A diverged history: base, then main and feature each with their commits;
// `merge` is a merge commit on a side branch.
struct Histories {
  FixtureRepo repo;
  std::string root;
  std::string feature;
  std::string merge;

  Histories() {
    root = repo.commit("a.txt", "a\n", "root https://user:secret@example.com/x");
    repo.git({"switch", "-q", "-c", "feature"});
    feature = repo.commit("f.txt", "f\n", "feature work");
    repo.git({"switch", "-q", "-c", "side", root});
    repo.commit("s.txt", "s\n", "side work");
    repo.git({"merge", "-q", "--no-edit", "feature"});
    merge = repo.head();
    repo.git({"switch", "-q", "main"});
    repo.commit("m.txt", "m\n", "main work");
    repo.git({"tag", "-a", "-m", "annotated", "v1", feature});
  }
};

TEST_F(GitWorkflows, RevisionPreviewResolvesToOneCommit) {
  Histories h;
  const Json target = open_repo(h.repo);
  const Json tag = ok("git_revision_preview", {{"target", target}, {"revision", "v1"}});
  EXPECT_EQ(tag, (Json{{"revision", "v1"}, {"hash", h.feature}, {"subject", "feature work"}, {"parents", {h.root}}}));
  const Json root = ok("git_revision_preview", {{"target", target}, {"revision", h.root.substr(0, 9)}});
  EXPECT_EQ(root["parents"], Json::array());
  EXPECT_EQ(root["subject"], "root https://***@example.com/x");
  EXPECT_EQ(ok("git_revision_preview", {{"target", target}, {"revision", "side"}})["parents"].size(), 2u);
  EXPECT_EQ(ok("git_revision_preview", {{"target", target}, {"revision", "HEAD~1"}})["hash"], h.root);

  const std::string tree = test::trimmed(h.repo.git({"rev-parse", "HEAD^{tree}"}));
  EXPECT_TRUE(refusal(call("git_revision_preview", {{"target", target}, {"revision", tree}}))
                  .starts_with("Não foi possível localizar o commit de origem: "));
  for (const std::string& bad : {std::string(), std::string(257, 'a'), std::string("-h"), std::string("a\tb"),
                                 std::string("a\nb"), std::string("a\u0085b"), std::string("a\x7f")}) {
    EXPECT_EQ(refusal(call("git_revision_preview", {{"target", target}, {"revision", bad}})), "Referência Git inválida.")
        << bad;
  }
  EXPECT_TRUE(refusal(call("git_revision_preview", {{"target", target}, {"revision", std::string(256, 'a')}}))
                  .starts_with("Não foi possível localizar o commit de origem: "));
}

TEST_F(GitWorkflows, IntegrationActsOnlyOnTheConfirmedCommitOfACleanBranch) {
  Histories h;
  const Json target = open_repo(h.repo);
  const auto integrate = [&](const std::string& kind, const std::string& revision, const std::string& hash,
                             Json mainline = nullptr) {
    Json args{{"kind", kind}, {"revision", revision}, {"expectedHash", hash}};
    if (!mainline.is_null()) args["mainline"] = mainline;
    return change("git_integrate", target, args);
  };
  const std::string before = repository_state(h.repo.dir());
  struct Case {
    std::string kind;
    std::string revision;
    std::string hash;
    Json mainline;
    std::string refusal;
  };
  const std::string pick_parent = "Escolha o pai principal do commit de merge antes de aplicar o cherry-pick.";
  const std::string only_merge = "Pai principal só se aplica ao cherry-pick de um commit de merge.";
  for (const Case& c : std::vector<Case>{
           {"cherry-pick", "side", h.merge, nullptr, pick_parent},
           {"cherry-pick", "side", h.merge, 0, pick_parent},
           {"cherry-pick", "side", h.merge, 3, pick_parent},
           {"cherry-pick", "feature", h.feature, 1, only_merge},
           {"cherry-pick", "feature", h.feature, 0, only_merge},
           {"merge", "feature", h.feature, 1, only_merge},
           {"merge", "feature", h.feature.substr(0, 10), nullptr, std::string(test::kGitStateChanged)},
           {"merge", "feature", h.root, nullptr, std::string(test::kGitStateChanged)},
           {"merge", "feature", "not-hex", nullptr, "Identificador de commit inválido."},
       }) {
    SCOPED_TRACE(c.kind + " " + c.revision + " " + c.mainline.dump());
    EXPECT_EQ(refusal(integrate(c.kind, c.revision, c.hash, c.mainline)), c.refusal);
  }
  for (const Json& bad : {Json(-1), Json(1.5), Json("1"), Json(4294967296ull)}) {
    EXPECT_TRUE(refusal(integrate("cherry-pick", "side", h.merge, bad))
                    .starts_with("invalid args `mainline` for command `git_integrate`: "))
        << bad;
  }
  EXPECT_TRUE(refusal(integrate("cherry_pick", "side", h.merge)).starts_with("invalid args `kind`"));
  EXPECT_EQ(repository_state(h.repo.dir()), before);

  // Upper case and white space around the expected id are fine.
  std::string upper = h.merge;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  message(integrate("cherry-pick", "side", " " + upper + " ", 2));
  EXPECT_EQ(subjects(h.repo, "HEAD~1..HEAD"), (std::vector<std::string>{"Merge branch 'feature' into side"}));
  EXPECT_TRUE(message(integrate("merge", "feature", h.feature)).starts_with("Merge made by the 'ort' strategy."));
  EXPECT_EQ(message(integrate("merge", "feature", h.feature)), "Already up to date.");

  h.repo.git({"switch", "-q", "-c", "topic", h.root});
  h.repo.commit("t.txt", "t\n", "topic work");
  message(integrate("rebase", "main", rev(h.repo, "main")));
  EXPECT_EQ(rev(h.repo, "HEAD~1"), rev(h.repo, "main"));

  h.repo.git({"switch", "-q", "--detach"});
  EXPECT_EQ(refusal(integrate("merge", "feature", h.feature)), "Crie ou selecione uma branch antes de integrar commits.");
}

TEST_F(GitWorkflows, AConflictLeavesGitsStateAndBlocksTheNextIntegration) {
  FixtureRepo repo;
  repo.commit("a.txt", "base\n", "base");
  repo.git({"switch", "-q", "-c", "feature"});
  const std::string theirs = repo.commit("a.txt", "feature\n", "feature");
  repo.git({"switch", "-q", "main"});
  repo.commit("a.txt", "main\n", "main");
  const Json target = open_repo(repo);
  EXPECT_TRUE(refusal(change("git_integrate", target, {{"kind", "merge"}, {"revision", "feature"}, {"expectedHash", theirs}}))
                  .starts_with("Não foi possível integrar os commits: "));
  EXPECT_EQ(repo.git({"rev-parse", "MERGE_HEAD"}), theirs + "\n");
  EXPECT_EQ(refusal(change("git_integrate", target, {{"kind", "merge"}, {"revision", "feature"}, {"expectedHash", theirs}})),
            kDirty);

  // Over a clean tree an operation in progress is named as such.
  repo.git({"merge", "--abort"});
  repo.git({"update-ref", "CHERRY_PICK_HEAD", theirs});
  EXPECT_EQ(refusal(change("git_integrate", target, {{"kind", "merge"}, {"revision", "feature"}, {"expectedHash", theirs}})),
            kInProgress);
  repo.git({"update-ref", "-d", "CHERRY_PICK_HEAD"});
  // Ignored files do not count as changes.
  repo.git({"switch", "-q", "-c", "extra"});
  const std::string extra = repo.commit("e.txt", "e\n", "extra");
  repo.git({"switch", "-q", "main"});
  repo.write(".git/info/exclude", "*.log\n");
  repo.write("build.log", "x\n");
  message(change("git_integrate", target, {{"kind", "cherry-pick"}, {"revision", "extra"}, {"expectedHash", extra}}));
  EXPECT_EQ(subjects(repo, "HEAD~1..HEAD"), (std::vector<std::string>{"extra"}));
}

TEST_F(GitWorkflows, RebasePlanListsTheBranchsOwnCommitsOldestFirst) {
  Histories h;
  const Json target = open_repo(h.repo);
  const auto plan = [&](const std::string& base) {
    return call("git_rebase_preview", {{"target", target}, {"revision", base}});
  };
  h.repo.git({"switch", "-q", "feature"});
  h.repo.commit("g.txt", "g\n", "two  spaces https://u:p@h/x");
  const Json preview = ok("git_rebase_preview", {{"target", target}, {"revision", "main"}});
  EXPECT_EQ(preview["base"]["revision"], "main");
  EXPECT_EQ(preview["base"]["hash"], rev(h.repo, "main"));
  EXPECT_EQ(preview["head"], rev(h.repo, "HEAD"));
  ASSERT_EQ(preview["commits"].size(), 2u) << preview;
  EXPECT_EQ(preview["commits"][0],
            (Json{{"hash", h.feature}, {"subject", "feature work"}, {"action", "pick"}, {"message", nullptr}}));
  EXPECT_EQ(preview["commits"][1]["subject"], "two  spaces https://***@h/x");
  // The full id of an annotated tag names the tag, not the commit: the plan
  // is the commit's all the same.
  h.repo.git({"tag", "-a", "-m", "tag", "at-main", "main"});
  const std::string tag = rev(h.repo, "at-main");
  const Json by_tag = ok("git_rebase_preview", {{"target", target}, {"revision", tag}});
  EXPECT_EQ(by_tag["base"]["hash"], preview["base"]["hash"]);
  EXPECT_EQ(by_tag["commits"], preview["commits"]);

  EXPECT_EQ(refusal(plan("HEAD")), "Não há commits exclusivos da branch atual para reorganizar sobre essa base.");
  EXPECT_EQ(refusal(plan(rev(h.repo, "HEAD") + "~0")),
            "Não há commits exclusivos da branch atual para reorganizar sobre essa base.");
  h.repo.git({"switch", "-q", "side"});
  EXPECT_EQ(refusal(plan(h.root)),
            "O plano visual exige uma sequência sem commits de merge. Escolha uma base posterior ao merge ou use a "
            "integração de branches.");
  h.repo.git({"switch", "-q", "--orphan", "lonely"});
  h.repo.commit("l.txt", "l\n", "lonely");
  EXPECT_EQ(refusal(plan("main")),
            "Não foi possível encontrar uma base comum para o rebase: o Git não informou detalhes");
  h.repo.git({"switch", "-q", "--detach", "feature"});
  EXPECT_EQ(ok("git_rebase_preview", {{"target", target}, {"revision", "main"}})["head"], rev(h.repo, "feature"));
}

TEST_F(GitWorkflows, RebasePlanHoldsAtMostOneHundredCommits) {
  FixtureRepo repo;
  const std::string root = repo.commit("a.txt", "a\n", "root");
  const Json target = open_repo(repo);
  test::fast_import(repo.dir(), test::linear_history_stream(101, "long", root));
  const auto plan = [&](const std::string& base) {
    return call("git_rebase_preview", {{"target", target}, {"revision", base}});
  };
  repo.git({"switch", "-q", "long"});
  EXPECT_EQ(refusal(plan(root)), "O plano visual permite até 100 commits. Escolha uma base mais recente.");
  const Json hundred = ok("git_rebase_preview", {{"target", target}, {"revision", "long~100"}});
  ASSERT_EQ(hundred["commits"].size(), 100u);
  EXPECT_EQ(hundred["commits"][0]["subject"], "commit 2");
  EXPECT_EQ(hundred["commits"][99]["subject"], "commit 101");
}

// Names the repository's files resolve at a glance (a branch, a full id in
// either case, a branch that is also a tag's name) and names only git
// resolves give the same plan.
TEST_F(GitWorkflows, RebasePlanIsTheSameHoweverTheBaseIsNamed) {
  FixtureRepo repo;
  const std::string root = repo.commit("a.txt", "a\n", "root");
  const Json target = open_repo(repo);
  repo.git({"branch", "start"});
  repo.git({"branch", "twin"});
  repo.git({"tag", "twin", "HEAD"});
  repo.commit("b.txt", "b\n", "second   https://u:p@host/x");
  repo.git({"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", ""});
  std::string upper = root;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Json expected = ok("git_rebase_preview", {{"target", target}, {"revision", "main~2"}});
  ASSERT_EQ(expected["commits"].size(), 2u) << expected;
  EXPECT_EQ(expected["commits"][0]["subject"], "second   https://***@host/x");
  EXPECT_EQ(expected["commits"][1]["subject"], "");
  EXPECT_EQ(expected["head"], repo.head());
  for (const std::string& base : {std::string("start"), root, upper, root.substr(0, 10), std::string("twin")}) {
    Json plan = ok("git_rebase_preview", {{"target", target}, {"revision", base}});
    EXPECT_EQ(plan["base"]["revision"], base);
    plan["base"]["revision"] = "main~2";
    EXPECT_EQ(plan.dump(), expected.dump()) << base;
  }
}

// The command, which starts its git calls together and skips what the
// listing already proves, answers exactly as the plan made by its calls one
// after another: for every base, on a branch, after a merge, on a history of
// its own and on a detached HEAD, plans and refusals alike.
TEST_F(GitWorkflows, RebasePlanAnswersAsItsCallsOneAfterAnotherDo) {
  Histories h;
  const Json target = open_repo(h.repo);
  h.repo.git({"switch", "-q", "--orphan", "lonely"});
  h.repo.commit("l.txt", "l\n", "lonely");
  h.repo.git({"switch", "-q", "feature"});
  h.repo.commit("g.txt", "g\n", "after https://u:p@h/x");
  const LocalGitExecutor sequential(fs::canonical(h.repo.dir()));
  const std::vector<std::string> bases{"main",   "feature", "side",   "lonely", "v1",      h.root,
                                       h.merge,  "main~1",  "HEAD",   "HEAD~1", "side^2",  h.root.substr(0, 8),
                                       "nope",   "-main",   "main..feature"};
  for (const std::string head : {"main", "feature", "side", "lonely", "--detach feature~1"}) {
    if (head.starts_with("--")) {
      h.repo.git({"switch", "-q", "--detach", "feature~1"});
    } else {
      h.repo.git({"switch", "-q", head});
    }
    for (const std::string& base : bases) {
      Json expected;
      try {
        expected = json::encode(plan_git_rebase(sequential, base));
      } catch (const AppError& error) {
        expected = error_json(error);
      }
      EXPECT_EQ(call("git_rebase_preview", {{"target", target}, {"revision", base}}).value.dump(), expected.dump())
          << "HEAD at " << head << ", base " << base;
    }
  }
}

// A folder whose .git git does not take as a repository lies in the one
// above it, which starts outside the authorised folder.
TEST_F(GitWorkflows, RebasePlanInAFolderWhoseOwnGitFolderIsNoRepository) {
  FixtureRepo repo;
  const std::string root = repo.commit("a.txt", "a\n", "root");
  repo.commit("b.txt", "b\n", "second");
  repo.write("inner/.git/HEAD", "ref: refs/heads/main\n");
  repo.write("inner/.git/refs/heads/main", repo.head() + "\n");
  const Json target = local(open_folder(repo.dir() / "inner"));
  EXPECT_EQ(refusal(call("git_rebase_preview", {{"target", target}, {"revision", root}})),
            "O repositório começa acima da pasta Local autorizada. Abra a raiz do repositório no workspace Local.");
}

// Every kind of step at once, with reword messages that a shell would
// otherwise read: the history is exactly the plan's, nothing else ran, and
// the recovery branch points at the old HEAD.
TEST_F(GitWorkflows, RebaseRunsTheEditedPlanAndKeepsARecoveryBranch) {
  FixtureRepo repo;
  const std::string root = repo.commit("a.txt", "a\n", "root");
  const Json target = open_repo(repo);
  test::fast_import(repo.dir(), test::linear_history_stream(6, "main", root));
  repo.git({"reset", "-q", "--hard"});
  const std::string old_head = repo.head();
  const Json preview = ok("git_rebase_preview", {{"target", target}, {"revision", root}});
  std::vector<std::string> hash;
  for (const Json& commit : preview["commits"]) hash.push_back(commit["hash"]);
  ASSERT_EQ(hash.size(), 6u);

  const std::string hostile = "it's \"quoted\" $(touch pwned) `touch pwned2` \\back %s\tend";
  const Json steps = Json::array({
      {{"hash", hash[1]}, {"subject", ""}, {"action", "reword"}, {"message", hostile}},
      {{"hash", hash[0]}, {"subject", ""}, {"action", "squash"}},
      {{"hash", hash[2]}, {"subject", ""}, {"action", "drop"}, {"message", "\n"}},
      {{"hash", hash[3]}, {"subject", ""}, {"action", "fixup"}},
      Json::array({hash[5], "", "reword", "  plain rename  "}),
      {{"hash", hash[4]}, {"subject", ""}, {"action", "pick"}},
  });
  const auto start = [&](const Json& plan_steps, const std::string& base_hash) {
    return change("git_rebase_start", target,
                  {{"revision", root}, {"expectedHash", base_hash}, {"steps", plan_steps}});
  };
  const std::string refs_before = repo.git({"for-each-ref"});
  EXPECT_EQ(refusal(start(steps, root.substr(0, 12))), test::kGitStateChanged) << "only the full id matches";
  EXPECT_EQ(refusal(start(Json::array({steps[0], steps[1]}), root)),
            "O plano não corresponde aos commits revisados. Atualize a prévia.");
  EXPECT_EQ(repo.git({"for-each-ref"}), refs_before) << "no recovery branch before the checks pass";

  const std::string answer = message(start(steps, root));
  const std::vector<std::string> answer_lines = lines(answer);
  ASSERT_FALSE(answer_lines.empty());
  const std::string last = answer_lines.back();
  ASSERT_TRUE(last.starts_with("Recuperação: branch quorvalent-backup-")) << answer;
  const std::string recovery = last.substr(std::string_view("Recuperação: branch ").size(), 50);
  EXPECT_EQ(last, "Recuperação: branch " + recovery + " aponta para o estado anterior.");
  EXPECT_EQ(recovery.find_first_not_of("0123456789abcdef", 18), std::string::npos) << recovery;
  EXPECT_EQ(rev(repo, recovery), old_head);

  // commit 2 reworded with commit 1 squashed in (the message git proposes
  // joins both), commit 3 dropped, commit 4 folded into it, then 6 renamed
  // and 5.
  EXPECT_EQ(subjects(repo, root + "..HEAD"), (std::vector<std::string>{hostile, "plain rename", "commit 5"}));
  EXPECT_EQ(test::trimmed(repo.git({"log", "-1", "--format=%B", "HEAD~2"})).substr(0, hostile.size()), hostile);
  EXPECT_FALSE(fs::exists(repo.dir() / "f3.txt"));
  EXPECT_TRUE(fs::exists(repo.dir() / "f4.txt"));
  EXPECT_FALSE(fs::exists(repo.dir() / "pwned"));
  EXPECT_FALSE(fs::exists(repo.dir() / "pwned2"));
}

TEST_F(GitWorkflows, ARebaseThatStopsNamesTheRecoveryBranch) {
  FixtureRepo repo;
  const std::string base = repo.commit("a.txt", "base\n", "base");
  const std::string one = repo.commit("a.txt", "one\n", "one");
  const std::string two = repo.commit("a.txt", "two\n", "two");
  const Json target = open_repo(repo);
  // Two before one cannot apply: two changes a line one wrote.
  Json steps = Json::array();
  steps.push_back({{"hash", two}, {"subject", ""}, {"action", "pick"}});
  steps.push_back({{"hash", one}, {"subject", ""}, {"action", "pick"}});
  const test::CallAnswer answer =
      change("git_rebase_start", target, {{"revision", base}, {"expectedHash", base}, {"steps", steps}});
  ASSERT_FALSE(answer.ok);
  EXPECT_TRUE(answer.value["message"].get<std::string>().starts_with("Não foi possível executar o plano de rebase: "))
      << answer.value;
  const std::string suggestion = answer.value["suggestion"];
  const std::string prefix =
      "Resolva os conflitos e continue, ou aborte pelo painel Git. O estado anterior foi preservado na branch ";
  ASSERT_TRUE(suggestion.starts_with(prefix)) << suggestion;
  const std::string recovery = suggestion.substr(prefix.size(), 50);
  EXPECT_EQ(suggestion, prefix + recovery + ".");
  EXPECT_EQ(rev(repo, recovery), two);
  EXPECT_TRUE(fs::is_directory(repo.dir() / ".git" / "rebase-merge"));
  // The stopped rebase blocks the next one.
  EXPECT_EQ(refusal(change("git_rebase_start", target,
                           {{"revision", base}, {"expectedHash", base}, {"steps", Json::array()}})),
            kDirty);
}

// A plan whose editor value could not be handed to git is refused before the
// recovery branch is made.
TEST_F(GitWorkflows, ARebasePlanTooLargeToPassIsRefusedUpFront) {
  FixtureRepo repo;
  const std::string root = repo.commit("a.txt", "a\n", "root");
  const Json target = open_repo(repo);
  test::fast_import(repo.dir(), test::linear_history_stream(6, "main", root));
  repo.git({"reset", "-q", "--hard"});
  const std::string before = repository_state(repo.dir());
  Json steps = Json::array();
  const Json preview = ok("git_rebase_preview", {{"target", target}, {"revision", root}});
  for (const Json& commit : preview["commits"]) {
    steps.push_back({{"hash", commit["hash"]}, {"subject", ""}, {"action", "reword"}, {"message", std::string(500, '\'')}});
  }
  EXPECT_EQ(refusal(change("git_rebase_start", target, {{"revision", root}, {"expectedHash", root}, {"steps", steps}})),
            "O plano de rebase é grande demais para ser enviado ao Git. Encurte as mensagens ou divida o rebase.");
  EXPECT_EQ(repository_state(repo.dir()), before);
}

}  // namespace
}  // namespace qv
