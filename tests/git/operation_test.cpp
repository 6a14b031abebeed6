// Which operation a repository is in the middle of, on real repositories left
// in each state by git itself, and the parallel runner under the probes.
#include "git/operation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "errors/app_error.h"
#include "git/local_runner.h"
#include "git/parallel.h"
#include "git_fixture.h"
#include "json/decode.h"
#include "json/json.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// main and feature change the same line of a.txt; `pick` is feature's commit.
struct Diverged {
  test::FixtureRepo repo;
  std::string base;
  std::string pick;

  Diverged() {
    base = repo.commit("a.txt", "base\n", "base");
    repo.git({"switch", "-q", "-c", "feature"});
    pick = repo.commit("a.txt", "feature\n", "feature change");
    repo.git({"switch", "-q", "main"});
    repo.commit("a.txt", "main\n", "main change");
  }

  std::string abbrev(const std::string& rev) const { return test::trimmed(repo.git({"rev-parse", "--short", rev})); }
  GitOperationState describe(bool has_conflicts = true) const {
    return describe_git_operation(LocalGitExecutor(repo.dir()), has_conflicts);
  }
};

TEST(GitOperationDetection, EachOperationGitRecordsGetsItsLabels) {
  {
    SCOPED_TRACE("merge");
    Diverged d;
    EXPECT_NE(test::fixture_git_status(d.repo.dir(), {"merge", "feature"}), 0);
    const GitOperationState state = d.describe();
    EXPECT_EQ(state.kind, GitOperationKind::Merge);
    EXPECT_TRUE(state.in_progress);
    EXPECT_EQ(state.title, "Merge em andamento");
    EXPECT_EQ(state.current_label, "Branch atual · main");
    EXPECT_EQ(state.current_ref, "main");
    EXPECT_EQ(state.incoming_ref, "feature");
    EXPECT_EQ(state.incoming_label, "Alteração recebida · feature");
    EXPECT_EQ(state.commit_sha, d.abbrev("feature"));
    EXPECT_EQ(state.commit_message, "feature change");
    EXPECT_EQ(state.author, "Fixture Author");
    EXPECT_EQ(state.continue_label, "Concluir merge");
    EXPECT_TRUE(state.can_continue && state.can_abort);
    EXPECT_FALSE(state.can_skip);
    EXPECT_EQ(state.guidance, std::nullopt);
  }
  {
    SCOPED_TRACE("cherry-pick");
    Diverged d;
    EXPECT_NE(test::fixture_git_status(d.repo.dir(), {"cherry-pick", d.pick}), 0);
    const GitOperationState state = d.describe();
    EXPECT_EQ(state.kind, GitOperationKind::CherryPick);
    EXPECT_EQ(state.current_label, "Estado atual antes da aplicação · main");
    EXPECT_EQ(state.incoming_label, "Commit sendo aplicado · " + d.abbrev(d.pick) + " — feature change");
    EXPECT_EQ(state.incoming_ref, std::nullopt);
    EXPECT_TRUE(state.can_skip);
    EXPECT_EQ(state.continue_label, "Continuar cherry-pick");
  }
  {
    SCOPED_TRACE("revert");
    test::FixtureRepo repo;
    repo.commit("a.txt", "one\n", "one");
    const std::string two = repo.commit("a.txt", "two\n", "two");
    repo.commit("a.txt", "three\n", "three");
    EXPECT_NE(test::fixture_git_status(repo.dir(), {"revert", "--no-edit", two}), 0);
    const GitOperationState state = describe_git_operation(LocalGitExecutor(repo.dir()), true);
    EXPECT_EQ(state.kind, GitOperationKind::Revert);
    EXPECT_EQ(state.current_label, "Estado atual antes da reversão");
    EXPECT_EQ(state.commit_message, "two");
    EXPECT_TRUE(state.incoming_label.starts_with("Reversão sendo aplicada · ")) << state.incoming_label;
    EXPECT_EQ(state.current_ref, "main");
  }
}

TEST(GitOperationDetection, RebaseWinsOverAStaleMergeAndReadsTheCommitBeingReplayed) {
  Diverged d;
  d.repo.git({"switch", "-q", "feature"});
  EXPECT_NE(test::fixture_git_status(d.repo.dir(), {"rebase", "main"}), 0);
  d.repo.git({"update-ref", "MERGE_HEAD", d.base});
  const GitOperationState state = d.describe();
  EXPECT_EQ(state.kind, GitOperationKind::Rebase);
  EXPECT_EQ(state.title, "Rebase em andamento");
  EXPECT_EQ(state.current_label, "Destino do rebase");
  EXPECT_EQ(state.incoming_label, "Commit sendo reaplicado · " + d.abbrev(d.pick) + " — feature change");
  EXPECT_EQ(state.current_ref, std::nullopt) << "a stopped rebase detaches HEAD";
  EXPECT_TRUE(state.can_skip);
  EXPECT_NE(state.guidance, std::nullopt);
}

TEST(GitOperationDetection, ARebaseHeadLeftByAFinishedRebaseIsNoOperation) {
  Diverged d;
  d.repo.git({"switch", "-q", "feature"});
  EXPECT_NE(test::fixture_git_status(d.repo.dir(), {"rebase", "main"}), 0);
  d.repo.git({"rebase", "--skip"});
  // Whatever this git's version leaves, the ref is there as 2.39 leaves it.
  d.repo.git({"update-ref", "REBASE_HEAD", d.pick});
  const GitOperationState state = d.describe(false);
  EXPECT_EQ(state.kind, GitOperationKind::Generic);
  EXPECT_FALSE(state.in_progress);
}

TEST(GitOperationDetection, ARebaseFolderWithoutRebaseHeadDescribesHead) {
  test::FixtureRepo repo;
  repo.write("a.txt", "a\n");
  repo.git({"add", "a.txt"});
  repo.git({"commit", "-q", "--allow-empty-message", "-m", ""});
  fs::create_directories(repo.dir() / ".git" / "rebase-merge");
  const GitOperationState state = describe_git_operation(LocalGitExecutor(repo.dir()), false);
  EXPECT_EQ(state.kind, GitOperationKind::Rebase);
  EXPECT_TRUE(state.in_progress);
  EXPECT_EQ(state.commit_message, std::nullopt) << "an empty subject is absent";
  EXPECT_EQ(state.incoming_label, "Commit sendo reaplicado · " + test::trimmed(repo.git({"rev-parse", "--short", "HEAD"})));
}

TEST(GitOperationDetection, DetachedMergeAndAnUnnamedIncomingCommit) {
  Diverged d;
  d.repo.git({"switch", "-q", "--detach", "main"});
  d.repo.git({"branch", "-D", "feature"});
  EXPECT_NE(test::fixture_git_status(d.repo.dir(), {"merge", d.pick}), 0);
  const GitOperationState state = d.describe();
  EXPECT_EQ(state.kind, GitOperationKind::Merge);
  EXPECT_EQ(state.current_label, "Branch atual");
  EXPECT_EQ(state.current_ref, std::nullopt);
  EXPECT_EQ(state.incoming_ref, std::nullopt) << "name-rev answers undefined";
  EXPECT_EQ(state.incoming_label, "Alteração recebida · " + d.abbrev(d.pick) + " — feature change");
}

TEST(GitOperationDetection, WithoutMarkersTheGenericRecordDependsOnConflicts) {
  test::FixtureRepo repo;
  repo.commit("a.txt", "a\n", "first");
  const GitOperationState quiet = describe_git_operation(LocalGitExecutor(repo.dir()), false);
  EXPECT_EQ(json::encode(quiet).dump(),
            R"j({"kind":"generic","inProgress":false,"title":"Nenhuma operação Git em andamento",)j"
            R"j("currentLabel":"Versão atual (ours)","incomingLabel":"Versão recebida (theirs)",)j"
            R"j("currentDescription":"Conteúdo do estágio 2 do índice Git.",)j"
            R"j("incomingDescription":"Conteúdo do estágio 3 do índice Git.","currentRef":null,"incomingRef":null,)j"
            R"j("commitSha":null,"commitMessage":null,"author":null,"continueLabel":null,"canContinue":false,)j"
            R"j("canSkip":false,"canAbort":false,"guidance":null})j");

  const GitOperationState stash = describe_git_operation(LocalGitExecutor(repo.dir()), true);
  EXPECT_TRUE(stash.in_progress);
  EXPECT_EQ(stash.title, "Conflitos Git");
  EXPECT_FALSE(stash.can_continue || stash.can_skip || stash.can_abort);
  EXPECT_TRUE(stash.guidance->starts_with("O conflito pode ter sido criado por stash")) << *stash.guidance;

  const GitOperationState labels = conflict_stage_labels(true);
  EXPECT_EQ(labels.guidance,
            "Há arquivos não mesclados, mas o Git não informou uma operação continuável. Resolva e prepare os "
            "arquivos manualmente.");
}

// An executor whose runs are the test's own code, for the parallel runner.
class ScriptedExecutor : public GitExecutor {
 public:
  using Script = std::function<CommandOutput(const std::vector<std::string>&, const CancellationToken&)>;
  ScriptedExecutor(std::shared_ptr<Script> script, std::size_t parallel, CancellationToken cancel = {})
      : GitExecutor(std::move(cancel)), script_(std::move(script)), parallel_(parallel) {}
  CommandOutput run(const std::vector<std::string>& args, NamedWait) const override {
    return (*script_)(args, cancel_token());
  }
  CommandOutput run_capped(const std::vector<std::string>& args, NamedWait limit, std::size_t) const override {
    return run(args, limit);
  }
  CommandOutput run_streamed(const std::vector<std::string>& args, std::string_view, NamedWait limit,
                             const std::function<void(std::string_view)>& on_output) const override {
    CommandOutput output = run(args, limit);
    on_output(output.stdout_bytes);
    output.stdout_bytes.clear();
    return output;
  }
  std::size_t output_cap() const override { return 1024; }
  GitRepositoryInfo repository_info(const std::vector<std::string>&) const override { return {}; }
  std::string root() const override { return "/r"; }
  std::string join(std::string_view relative) const override { return std::string(relative); }
  bool rebase_in_progress() const override { return false; }
  bool folder_is_inside(std::string_view) const override { return true; }
  std::unique_ptr<GitExecutor> with_cancel(CancellationToken cancel) const override {
    return std::make_unique<ScriptedExecutor>(script_, parallel_, std::move(cancel));
  }
  std::size_t max_parallel_runs() const override { return parallel_; }

 private:
  std::shared_ptr<Script> script_;
  std::size_t parallel_;
};

TEST(GitOperationDetection, AProbeThatGitFailsEndsTheWholeCall) {
  auto script = std::make_shared<ScriptedExecutor::Script>(
      [](const std::vector<std::string>& args, const CancellationToken&) -> CommandOutput {
        if (args.back() == "REBASE_HEAD") return {"", "fatal: broken\n", 128, false};
        if (args[0] == "rev-parse") return {"", "", 1, false};
        return {"main\n", "", 0, false};
      });
  try {
    describe_git_operation(ScriptedExecutor(script, 8), false);
    FAIL() << "described a repository git could not read";
  } catch (const AppError& error) {
    EXPECT_EQ(error, validation_error("Não foi possível detectar a operação Git: fatal: broken"));
  }
}

TEST(GitOperationDetection, LabelsAndFieldSplitting) {
  EXPECT_EQ(format_commit_label("Base", {}), "Base");
  EXPECT_EQ(format_commit_label("Base", {"abc", std::nullopt, "Ana"}), "Base · abc");
  EXPECT_EQ(format_commit_label("Base", {"abc", "msg", "Ana"}), "Base · abc — msg");
  EXPECT_EQ(split_trimmed_nul_fields(std::string(" a \0\0c\n", 7)), (std::vector<std::string>{"a", "", "c"}));
}

TEST(GitParallelCalls, TheFirstFailureWinsAndStopsTheOthers) {
  std::atomic<int> stopped{0};
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  auto script = std::make_shared<ScriptedExecutor::Script>(
      [&](const std::vector<std::string>& args, const CancellationToken& cancel) -> CommandOutput {
        if (args[0] == "fail") {
          // Fails once the others are under way.
          std::unique_lock lock(mutex);
          changed.wait_for(lock, std::chrono::seconds(20), [&] { return started == 3; });
          throw validation_error("primeira falha");
        }
        {
          const std::lock_guard lock(mutex);
          ++started;
        }
        changed.notify_all();
        // A run that would last far longer than the test, unless stopped.
        if (cancel.wait_for(std::chrono::seconds(60))) {
          ++stopped;
          throw git_canceled_error();
        }
        return {};
      });
  const ScriptedExecutor executor(script, 8);
  const auto call = [](std::string word) {
    return [word](const GitExecutor& git) { git.run({word}, kGitCommandWait); };
  };
  try {
    run_parallel_git_calls(executor, {call("wait"), call("wait"), call("fail"), call("wait")});
    FAIL() << "no failure";
  } catch (const AppError& error) {
    EXPECT_EQ(error, validation_error("primeira falha"));
  }
  EXPECT_EQ(stopped.load(), 3);
  EXPECT_FALSE(executor.cancel_token().is_cancelled()) << "the command's own token is left alone";
}

TEST(GitParallelCalls, NoMoreRunsAtOnceThanTheExecutorAllows) {
  std::mutex mutex;
  std::condition_variable changed;
  int active = 0;
  int most = 0;
  int done = 0;
  auto script = std::make_shared<ScriptedExecutor::Script>(
      [&](const std::vector<std::string>&, const CancellationToken&) -> CommandOutput {
        std::unique_lock lock(mutex);
        most = std::max(most, ++active);
        changed.notify_all();
        // Each run waits for a partner, so two always overlap.
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return active >= 2 || done >= 4; });
        --active;
        ++done;
        changed.notify_all();
        return {};
      });
  const ScriptedExecutor executor(script, 2);
  std::vector<GitParallelCall> calls(5, [](const GitExecutor& git) { git.run({"x"}, kGitCommandWait); });
  run_parallel_git_calls(executor, calls);
  EXPECT_EQ(done, 5);
  EXPECT_EQ(most, 2);
}

}  // namespace
}  // namespace qv
