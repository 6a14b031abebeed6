// The commit gate and the conflict resolution commands through the
// dispatcher, on conflicts made by the real git: what each command changes in
// the repository, what it refuses, and the managed hook guarding commits made
// outside the application.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git/conflict_hook.h"
#include "git_commands_fixture.h"
#include "performance/performance.h"
#include "runtime/process.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::FixtureRepo;

constexpr std::string_view kGateSuggestion =
    "Abra Conflitos no controle de código-fonte, resolva os arquivos e execute a verificação novamente.";
constexpr std::string_view kHookMessage = "Hook local instalado sem alterar hooks existentes.";

std::uint64_t span_count(PerformanceRecorder& performance, std::string_view name) {
  for (const SpanStats& stats : performance.snapshot()) {
    if (stats.span == name) return stats.count;
  }
  return 0;
}

// A repository whose merge of "feature" stopped: a.txt changed on both sides,
// d.txt changed on main and deleted on feature; c.txt merged cleanly.
struct MergeConflict {
  FixtureRepo repo;
  MergeConflict() {
    repo.git({"config", "user.name", "Tester"});
    repo.git({"config", "user.email", "tester@example.invalid"});
    repo.write("d.txt", "keep\n");
    repo.write("c.txt", "c\n");
    repo.git({"add", "d.txt", "c.txt"});
    repo.commit("a.txt", "one\ntwo\nthree\n", "base");
    repo.git({"checkout", "-q", "-b", "feature"});
    repo.git({"rm", "-q", "d.txt"});
    repo.write("c.txt", "c feature\n");
    repo.git({"add", "c.txt"});
    repo.commit("a.txt", "one\nfeature\nthree\n", "feature side");
    repo.git({"checkout", "-q", "main"});
    repo.write("d.txt", "keep, changed\n");
    repo.git({"add", "d.txt"});
    repo.commit("a.txt", "one\nmain\nthree\n", "main side");
    EXPECT_NE(test::fixture_git_status(repo.dir(), {"merge", "-q", "feature"}), 0);
  }
  std::string unmerged() const { return repo.git({"ls-files", "-u"}); }
};

class GitConflicts : public test::GitCommandsFixture {
 protected:
  test::CallAnswer commit(const Json& target, const std::string& text) {
    return change("git_commit", target, {{"message", text}});
  }
  std::uint64_t span_count(std::string_view name) {
    return qv::span_count(*app_->state->get<PerformanceRecorder>(), name);
  }
  static std::string message_of(const test::CallAnswer& answer) {
    EXPECT_FALSE(answer.ok) << answer.value;
    return answer.value.value("message", "");
  }
};

TEST_F(GitConflicts, CommitGateRefusesUnmergedFilesAndStagedMarkersUntilResolved) {
  MergeConflict merge;
  FixtureRepo& repo = merge.repo;
  repo.write("notes.md", "title\n=======\n");
  repo.git({"add", "notes.md"});
  const Json target = local(open_folder(repo.dir()));
  const std::string head = repo.head();

  const auto before_validation = span_count("git.commit.repo_validation");
  const auto before_preflight = span_count("git.commit.preflight");
  const auto before_command = span_count("git.commit.command");
  test::CallAnswer refused = commit(target, "merge");
  EXPECT_EQ(message_of(refused),
            "Não é possível criar o commit: existem 2 arquivo(s) com conflitos não resolvidos e 1 marcador(es) de "
            "conflito no conteúdo preparado.");
  EXPECT_EQ(refused.value["kind"], "validation");
  EXPECT_EQ(refused.value["suggestion"], kGateSuggestion);
  EXPECT_EQ(repo.head(), head);
  EXPECT_EQ(span_count("git.commit.repo_validation"), before_validation + 1);
  EXPECT_EQ(span_count("git.commit.preflight"), before_preflight + 1);
  EXPECT_EQ(span_count("git.commit.command"), before_command) << "a blocked commit never reaches git";

  repo.write("a.txt", "one\nboth\nthree\n");
  repo.git({"add", "a.txt"});
  repo.git({"rm", "-q", "d.txt"});
  EXPECT_EQ(message_of(commit(target, "merge")),
            "Não é possível criar o commit: existem 1 marcador(es) de conflito no conteúdo preparado.");

  repo.write("notes.md", "title\n=====\n");
  repo.git({"add", "notes.md"});
  const test::CallAnswer done = commit(target, "  Merge feature\n\nwith a body  \n");
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_NE(done.value["message"].get<std::string>().find("Merge feature"), std::string::npos);
  EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}), "Merge feature\n\nwith a body\n\n");
  EXPECT_NE(repo.git({"log", "-1", "--format=%P"}).find(' '), std::string::npos) << "a merge commit";
  EXPECT_EQ(span_count("git.commit.command"), before_command + 1);
  EXPECT_GE(span_count("git.commit.hook_detection"), 1u);
}

TEST_F(GitConflicts, CommitRefusalsInTheirOrder) {
  FixtureRepo repo;
  repo.git({"config", "user.name", "Tester"});
  repo.git({"config", "user.email", "tester@example.invalid"});
  repo.commit("a.txt", "a\n", "first");
  const Json target = local(open_folder(repo.dir()));
  const std::string head = repo.head();

  EXPECT_EQ(message_of(commit(target, " \n\t")), "A mensagem do commit deve ter entre 1 e 500 caracteres.");
  EXPECT_EQ(message_of(commit(target, std::string(501, 'x'))), "A mensagem do commit deve ter entre 1 e 500 caracteres.");
  const std::string nothing = message_of(commit(target, "nothing staged"));
  EXPECT_TRUE(nothing.starts_with("Não foi possível criar o commit: ")) << nothing;

  // The confirmed state is checked before the message.
  Json args{{"target", target}, {"message", ""}, {"expectedState", expectation(target)}};
  repo.commit("b.txt", "b\n", "moved on");
  EXPECT_EQ(message_of(call("git_commit", args)), "O estado do Git mudou desde a confirmação. Revise e tente novamente.");
  EXPECT_FALSE(call("git_commit", {{"target", target}, {"message", 5}, {"expectedState", expectation(target)}}).ok);

  // A commit git makes with a signing setup it is told to ignore.
  repo.git({"config", "commit.gpgSign", "true"});
  repo.write("c.txt", "c\n");
  repo.git({"add", "c.txt"});
  ASSERT_TRUE(commit(target, std::string(500, 'y')).ok);
  EXPECT_NE(repo.head(), head);
}

TEST_F(GitConflicts, ChooseASideThenMarkTheFileResolved) {
  MergeConflict merge;
  FixtureRepo& repo = merge.repo;
  const Json target = local(open_folder(repo.dir()));

  struct Refusal {
    std::string path, side, message;
  };
  for (const Refusal& r : std::vector<Refusal>{{"../a.txt", "Incoming", "Caminho Git inválido."},
                                               {"/a.txt", "current", "Caminho Git inválido."},
                                               {" ", "current", "Caminho Git inválido."},
                                               {"a.txt", "Incoming", "Versão de conflito inválida."},
                                               {"a.txt", " incoming", "Versão de conflito inválida."},
                                               {"a.txt", "base", "Versão de conflito inválida."}}) {
    EXPECT_EQ(message_of(change("git_choose_conflict_side", target, {{"relativePath", r.path}, {"side", r.side}})),
              r.message)
        << r.path << " " << r.side;
  }
  const std::string markers = test::read_file(repo.dir() / "a.txt");
  EXPECT_NE(markers.find("<<<<<<< "), std::string::npos);

  // Markers still in the file: nothing is staged.
  EXPECT_EQ(message_of(change("git_mark_conflict_resolved", target, {{"relativePath", "a.txt"}, {"keepFile", true}})),
            "Ainda existem marcadores Git ativos no arquivo. Resolva todos os blocos e salve antes de marcar como "
            "resolvido.");

  const test::CallAnswer chosen =
      change("git_choose_conflict_side", target, {{"relativePath", "a.txt"}, {"side", "incoming"}});
  ASSERT_TRUE(chosen.ok) << chosen.value;
  EXPECT_EQ(test::read_file(repo.dir() / "a.txt"), "one\nfeature\nthree\n");
  EXPECT_NE(merge.unmerged().find("\ta.txt"), std::string::npos) << "the index keeps the stages";
  ASSERT_TRUE(change("git_choose_conflict_side", target, {{"relativePath", "a.txt"}, {"side", "current"}}).ok);
  EXPECT_EQ(test::read_file(repo.dir() / "a.txt"), "one\nmain\nthree\n");

  // d.txt has no incoming side: git refuses, in its own words.
  const std::string refused =
      message_of(change("git_choose_conflict_side", target, {{"relativePath", "d.txt"}, {"side", "incoming"}}));
  EXPECT_TRUE(refused.starts_with("Não foi possível materializar a versão escolhida: ")) << refused;

  const test::CallAnswer resolved =
      change("git_mark_conflict_resolved", target, {{"relativePath", "a.txt"}, {"keepFile", true}});
  ASSERT_TRUE(resolved.ok) << resolved.value;
  EXPECT_EQ(resolved.value, (Json{{"message", "Operação concluída com sucesso."}}));
  EXPECT_EQ(merge.unmerged().find("\ta.txt"), std::string::npos);

  for (const char* path : {"a.txt", "./d.txt", "D.txt", "never.txt"}) {
    EXPECT_EQ(message_of(change("git_mark_conflict_resolved", target, {{"relativePath", path}, {"keepFile", true}})),
              "O arquivo não está mais em conflito.")
        << path;
  }
  EXPECT_FALSE(call("git_mark_conflict_resolved",
                    {{"target", target}, {"relativePath", "d.txt"}, {"expectedState", expectation(target)}})
                   .ok)
      << "keepFile has no default";

  // Deleting needs no scan, whatever the file holds.
  repo.write("d.txt", "=======\n");
  ASSERT_TRUE(change("git_mark_conflict_resolved", target, {{"relativePath", "d.txt"}, {"keepFile", false}}).ok);
  EXPECT_FALSE(fs::exists(repo.dir() / "d.txt"));
  EXPECT_TRUE(merge.unmerged().empty());
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-status", "--", "d.txt"}), "D\td.txt\n");
}

TEST_F(GitConflicts, MarkerScanBeforeStagingUsesGitsLineRule) {
  struct Case {
    std::string content;
    bool blocks;
  };
  const std::vector<Case> cases = {
      {"ok\n<<<<<<<\n>>>>>>>x\n========\n=======x\n", false},
      {"ok\n<<<<<<< HEAD\n", true},
      {"Heading\n=======\n", true},
      {std::string("a\0=======\n=======\n", 18), false},  // git judges it binary
  };
  for (const Case& c : cases) {
    MergeConflict merge;
    const Json target = local(open_folder(merge.repo.dir()));
    merge.repo.write("a.txt", c.content);
    const test::CallAnswer answer =
        change("git_mark_conflict_resolved", target, {{"relativePath", "a.txt"}, {"keepFile", true}});
    EXPECT_EQ(answer.ok, !c.blocks) << answer.value;
    EXPECT_EQ(merge.unmerged().find("\ta.txt") != std::string::npos, c.blocks);
  }
}

class ConflictHook : public GitConflicts {
 protected:
  static std::string hook_text() { return managed_pre_commit_hook_text(); }
  test::CallAnswer install(const Json& target) { return change("git_install_conflict_hook", target, Json::object()); }
};

TEST_F(ConflictHook, InstalledHookStopsCommitsMadeOutsideTheApplication) {
  MergeConflict merge;
  FixtureRepo& repo = merge.repo;
  const fs::path root = open_folder(repo.dir());
  const Json target = local(root);
  const fs::path hook = root / ".git" / "hooks" / "pre-commit";

  const test::CallAnswer first = install(target);
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value, (Json{{"installed", true}, {"path", hook.string()}, {"message", kHookMessage}}));
  EXPECT_EQ(test::read_file(hook), hook_text());
  struct stat info;
  ASSERT_EQ(::stat(hook.c_str(), &info), 0);
  EXPECT_NE(info.st_mode & 0100, 0u) << "git skips a hook that is not executable";
  const ino_t inode = info.st_ino;
  EXPECT_EQ(install(target).value, first.value);
  ASSERT_EQ(::stat(hook.c_str(), &info), 0);
  EXPECT_EQ(info.st_ino, inode) << "a managed hook is not rewritten";

  // git refuses an unmerged index on its own before any hook runs, so the
  // hook's own unmerged check is run as git would run it.
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {hook.string()};
  spec.cwd = repo.dir();
  auto unmerged = run_and_capture(spec, std::chrono::seconds(30));
  ASSERT_TRUE(unmerged);
  EXPECT_EQ(unmerged->exit_code, 1);
  EXPECT_EQ(unmerged->stderr_bytes, "Quorvalent: commit bloqueado; há arquivos não mesclados.\n");

  repo.git({"merge", "--abort"});
  repo.write("notes.md", "x\n<<<<<<< HEAD\n");
  repo.git({"add", "notes.md"});
  try {
    repo.git({"commit", "-m", "with a marker"});
    ADD_FAILURE() << "the hook let the commit through";
  } catch (const std::exception& failure) {
    EXPECT_NE(std::string(failure.what()).find("Quorvalent: commit bloqueado; há marcadores de conflito preparados."),
              std::string::npos)
        << failure.what();
  }
  // Whitespace problems alone do not block.
  repo.write("notes.md", "x  \n");
  repo.git({"add", "notes.md"});
  repo.git({"commit", "-q", "-m", "trailing spaces"});
}

TEST_F(ConflictHook, ExistingHooksAndOddEntriesAreLeftAlone) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& hook)> prepare;
    std::string refusal;  // empty: installed
  };
  const std::string foreign = "#!/bin/sh\necho mine\n";
  const std::vector<Case> cases = {
      {"foreign script", [&](const fs::path& h) { test::write_file(h, foreign); },
       "Já existe um pre-commit hook. O Quorvalent não o substituiu; faça o encadeamento manual para preservar o "
       "comportamento existente."},
      {"blank lines", [](const fs::path& h) { test::write_file(h, "\n  \n\t\n"); }, ""},
      {"copied managed block",
       [](const fs::path& h) { test::write_file(h, "#!/bin/sh\n# >>> Quorvalent conflict guard >>>\nexit 0\n"); }, ""},
      {"latin-1", [](const fs::path& h) { test::write_file(h, "#!/bin/sh\necho ol\xe1\n"); },
       "O pre-commit hook existente não é texto UTF-8. O Quorvalent preservou seus bytes sem alteração."},
      {"folder", [](const fs::path& h) { fs::create_directories(h); },
       "O pre-commit hook configurado não é um arquivo regular seguro."},
      {"link inside", [](const fs::path& h) {
         test::write_file(h.parent_path() / "real", "");
         fs::create_symlink("real", h);
       },
       "O pre-commit hook configurado não é um arquivo regular seguro."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRepo repo;
    repo.commit("a.txt", "a\n", "first");
    const fs::path root = open_folder(repo.dir());
    const fs::path hook = root / ".git" / "hooks" / "pre-commit";
    fs::create_directories(hook.parent_path());
    c.prepare(hook);
    const std::string before = fs::is_regular_file(fs::symlink_status(hook)) ? test::read_file(hook) : "";
    const test::CallAnswer answer = install(local(root));
    if (c.refusal.empty()) {
      ASSERT_TRUE(answer.ok) << answer.value;
      if (c.name == "blank lines") {
        EXPECT_EQ(test::read_file(hook), hook_text());
      }
      if (c.name == "copied managed block") {
        EXPECT_EQ(test::read_file(hook), before);
      }
    } else {
      EXPECT_EQ(message_of(answer), c.refusal);
      if (fs::is_regular_file(fs::symlink_status(hook))) {
        EXPECT_EQ(test::read_file(hook), before);
      }
    }
    for (const auto& entry : fs::directory_iterator(hook.parent_path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".pre-commit.")) << "no temporary file left";
    }
  }
}

TEST_F(ConflictHook, HooksPathMustStayInsideTheRepository) {
  constexpr std::string_view kOutside =
      "O caminho configurado para hooks Git está fora do repositório autorizado. Remova ou ajuste core.hooksPath "
      "antes de instalar o hook gerenciado.";
  test::TempDir elsewhere;
  struct Case {
    std::string name;
    std::function<void(FixtureRepo& repo)> prepare;
    std::string refusal;
    std::string written;  // relative to the root, when installed
  };
  const std::vector<Case> cases = {
      {"absolute folder outside",
       [&](FixtureRepo& repo) { repo.git({"config", "core.hooksPath", elsewhere.path().string()}); },
       std::string(kOutside), ""},
      {"relative folder not there yet", [](FixtureRepo& repo) { repo.git({"config", "core.hooksPath", "tools/hooks"}); },
       "", "tools/hooks/pre-commit"},
      {"hooks folder linked outside",
       [&](FixtureRepo& repo) {
         fs::remove_all(repo.dir() / ".git" / "hooks");
         fs::create_directory_symlink(elsewhere.path(), repo.dir() / ".git" / "hooks");
       },
       std::string(kOutside), ""},
      {"hook linked to a file outside",
       [&](FixtureRepo& repo) {
         fs::create_directories(repo.dir() / ".git" / "hooks");
         test::write_file(elsewhere.path() / "target", "");
         fs::create_symlink(elsewhere.path() / "target", repo.dir() / ".git" / "hooks" / "pre-commit");
       },
       std::string(kOutside), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRepo repo;
    repo.commit("a.txt", "a\n", "first");
    c.prepare(repo);
    const fs::path root = open_folder(repo.dir());
    const test::CallAnswer answer = install(local(root));
    if (c.refusal.empty()) {
      ASSERT_TRUE(answer.ok) << answer.value;
      EXPECT_EQ(answer.value["path"], (root / c.written).string());
      EXPECT_EQ(test::read_file(root / c.written), hook_text());
    } else {
      EXPECT_EQ(message_of(answer), c.refusal);
    }
    EXPECT_FALSE(fs::exists(elsewhere.path() / "pre-commit"));
    if (fs::exists(elsewhere.path() / "target")) {
      EXPECT_EQ(test::read_file(elsewhere.path() / "target"), "");
    }
  }
}

}  // namespace
}  // namespace qv
