#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "errors/app_error.h"
#include "git_fixture.h"
#include "git/local_runner.h"
#include "../runtime/test_util.h"
#include "runtime/cancellation.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LocalGitRunner, RunsInTheRootWithItsOwnEnvironmentWhateverThisProcessInherited) {
  test::FixtureRepo repo;
  repo.commit("a.txt", "a\n", "first");
  const std::string head = repo.head();
  test::FixtureRepo elsewhere;
  elsewhere.commit("b.txt", "b\n", "other");
  // Variables that would point git at another repository, work tree or
  // configuration, or make it prompt or translate.
  ScopedEnv git_dir("GIT_DIR", (elsewhere.dir() / ".git").string());
  ScopedEnv work_tree("GIT_WORK_TREE", elsewhere.dir().string());
  ScopedEnv config_count("GIT_CONFIG_COUNT", "1");
  ScopedEnv config_key("GIT_CONFIG_KEY_0", "core.bare");
  ScopedEnv config_value("GIT_CONFIG_VALUE_0", "true");
  ScopedEnv askpass("SSH_ASKPASS", "/bin/false");
  ScopedEnv language("LANGUAGE", "pt_BR");

  const LocalGitExecutor executor(repo.dir());
  const CommandOutput top = executor.run({"rev-parse", "--show-toplevel", "HEAD"}, kGitCommandWait);
  EXPECT_EQ(top.exit_code, 0);
  EXPECT_EQ(top.stdout_bytes, test::canonical_text(repo.dir()) + "\n" + head + "\n");

  const CommandOutput env = executor.run({"-c", "alias.e=!env", "e"}, kGitCommandWait);
  ASSERT_EQ(env.exit_code, 0);
  for (const char* expected : {"GIT_PAGER=cat\n", "GIT_EDITOR=true\n", "GIT_MERGE_AUTOEDIT=no\n",
                               "GIT_TERMINAL_PROMPT=0\n", "GPG_TTY=\n", "LC_ALL=C\n", "GIT_LITERAL_PATHSPECS=1\n",
                               "GIT_ASKPASS=\n", "SSH_ASKPASS_REQUIRE=never\n"}) {
    EXPECT_NE(env.stdout_bytes.find(expected), std::string::npos) << expected;
  }
  EXPECT_EQ(env.stdout_bytes.find("SSH_ASKPASS="), std::string::npos);
  EXPECT_EQ(env.stdout_bytes.find("GIT_CONFIG_COUNT"), std::string::npos);
  EXPECT_EQ(env.stdout_bytes.find("GIT_DIR=" + (elsewhere.dir() / ".git").string()), std::string::npos);
}

TEST(LocalGitRunner, SequenceEditorArgumentAlsoSetsTheEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> editor;
  };
  const std::vector<Case> cases = {
      {{"-c", "sequence.editor=sh -c 'x'", "rebase"}, "sh -c 'x'"},
      {{"-c", "sequence.editor=", "rebase"}, ""},
      {{"-c", "sequence.editor=first", "-c", "sequence.editor=second"}, "first"},
      {{"status"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto env = local_git_environment(c.args);
    const auto it = env.find("GIT_SEQUENCE_EDITOR");
    if (c.editor) {
      ASSERT_NE(it, env.end());
      EXPECT_EQ(it->second, *c.editor);
    } else {
      EXPECT_EQ(it, env.end());
    }
  }
}

TEST(LocalGitRunner, StashRunsWithoutLiteralPathspecs) {
  EXPECT_EQ(local_git_environment({"add", "--", "*"}).at("GIT_LITERAL_PATHSPECS"), "1");
  EXPECT_EQ(local_git_environment({"stash", "push", "--include-untracked"}).count("GIT_LITERAL_PATHSPECS"), 0u);
}

TEST(LocalGitRunner, LiteralPathspecsMeanAGlobNamesOnlyTheFileOfThatName) {
  test::FixtureRepo repo;
  repo.write("a.txt", "a");
  repo.write("*.txt", "star");
  const LocalGitExecutor executor(repo.dir());
  ASSERT_EQ(executor.run({"add", "--", "*.txt"}, kGitCommandWait).exit_code, 0);
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "*.txt\n");
}

TEST(LocalGitRunner, OutputPastTheCapIsDrainedAndMarkedTruncated) {
  test::FixtureRepo repo;
  const LocalGitExecutor executor(repo.dir());
  const CommandOutput out = executor.run({"-c", "alias.big=!head -c 5242880 /dev/zero", "big"}, kGitCommandWait);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_bytes.size(), kLocalGitOutputCap);
  EXPECT_TRUE(out.truncated);

  const CommandOutput err = executor.run({"-c", "alias.big=!head -c 5242880 /dev/zero >&2; echo ok", "big"}, kGitCommandWait);
  EXPECT_EQ(err.exit_code, 0);
  EXPECT_EQ(err.stderr_bytes.size(), kLocalGitOutputCap);
  EXPECT_EQ(err.stdout_bytes, "ok\n");
  EXPECT_TRUE(err.truncated);

  const CommandOutput small = executor.run({"-c", "alias.small=!printf x; exit 3", "small"}, kGitCommandWait);
  EXPECT_EQ(small.exit_code, 3);
  EXPECT_EQ(small.stdout_bytes, "x");
  EXPECT_FALSE(small.truncated);
}

// Reads a pid a test's git alias wrote, once it is there.
pid_t wait_for_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 2000; ++i) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (!error && size > 1) return std::stoi(test::read_file(file));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "no pid in " << file;
  return -1;
}

// Gone, or a zombie init has not reaped yet: either way not running.
bool not_running(pid_t pid) {
  const char state = test::process_state(pid);
  return state == 0 || state == 'Z';
}

// An alias whose shell starts a sleeper (a grandchild of git) and writes its
// pid, then waits; the shell records in `stopped` that it got SIGTERM.
std::vector<std::string> hanging_alias(const std::filesystem::path& pid_file, const std::filesystem::path& stopped) {
  return {"-c",
          "alias.hang=!trap 'touch \"" + stopped.string() + "\"; exit 1' TERM; sleep 60 & echo $! > '" +
              pid_file.string() + "'; wait",
          "hang"};
}

// The per-call cap replaces the runner's own, above it and below it.
TEST(LocalGitRunner, PerCallCapKeepsThatManyBytes) {
  test::FixtureRepo repo;
  const LocalGitExecutor executor(repo.dir());
  const std::vector<std::string> big = {"-c", "alias.big=!head -c 6291456 /dev/zero", "big"};
  for (const std::size_t cap : {std::size_t{10}, kLocalGitOutputCap + 1, std::size_t{6291456}}) {
    const CommandOutput out = executor.run_capped(big, kGitCommandWait, cap);
    EXPECT_EQ(out.stdout_bytes.size(), std::min<std::size_t>(cap, 6291456)) << cap;
    EXPECT_EQ(out.truncated, cap < 6291456) << cap;
  }
}

// Input larger than a pipe holds goes in while the output, larger still, is
// streamed out: neither side may wait for the other.
TEST(LocalGitRunner, StreamedRunFeedsInputAndHandsOverOutputAsItComes) {
  test::FixtureRepo repo;
  const LocalGitExecutor executor(repo.dir());
  std::string input;
  for (int i = 0; i < 20000; ++i) input += "line " + std::to_string(i) + "\n";
  std::string received;
  std::size_t pieces = 0;
  const CommandOutput out = executor.run_streamed(
      {"-c", "alias.echo=!cat; cat; echo done >&2", "echo"}, input, kGitCommandWait, [&](std::string_view piece) {
        received.append(piece);
        ++pieces;
      });
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_TRUE(out.stdout_bytes.empty());
  EXPECT_EQ(out.stderr_bytes, "done\n");
  EXPECT_EQ(received, input);
  EXPECT_GT(pieces, 1u);

  // A receiver that gives up stops git; a git that stops reading ends the
  // input without blocking.
  EXPECT_THROW(executor.run_streamed({"-c", "alias.echo=!cat", "echo"}, input, kGitCommandWait,
                                     [](std::string_view) { throw validation_error("enough"); }),
               AppError);
  const CommandOutput early =
      executor.run_streamed({"-c", "alias.early=!head -c 3", "early"}, input, kGitCommandWait, [](std::string_view) {});
  EXPECT_EQ(early.exit_code, 0);
}

TEST(LocalGitRunner, DeadlineStopsTheWholeProcessGroupPolitelyFirst) {
  test::FixtureRepo repo;
  const LocalGitExecutor executor(repo.dir());
  const auto pid_file = repo.scratch() / "sleeper.pid";
  const auto stopped = repo.scratch() / "stopped";
  constexpr NamedWait kShortLimit{"test.git.hang", std::chrono::milliseconds(300)};
  const auto started = std::chrono::steady_clock::now();
  try {
    executor.run(hanging_alias(pid_file, stopped), kShortLimit);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error, app_error_with_suggestion(timeout_error(), "A operação Git foi cancelada. Verifique a rede, "
                                                                "credenciais ou hooks do repositório."));
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_TRUE(std::filesystem::exists(stopped)) << "the group was killed without a SIGTERM first";
  EXPECT_TRUE(not_running(wait_for_pid(pid_file))) << "the group outlived the run";
}

TEST(LocalGitRunner, TokenStopsEveryRunAndNothingStartsOnceItFired) {
  test::FixtureRepo repo;
  CancellationToken cancel;
  const LocalGitExecutor executor(repo.dir(), cancel);
  const auto pid_file = repo.scratch() / "sleeper.pid";
  const auto stopped = repo.scratch() / "stopped";
  std::thread canceller([&] {
    wait_for_pid(pid_file);
    cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  try {
    executor.run(hanging_alias(pid_file, stopped), kGitCommandWait);
    ADD_FAILURE() << "the run outlived its token";
  } catch (const AppError& error) {
    EXPECT_EQ(error, git_canceled_error());
  }
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(std::filesystem::exists(stopped));
  EXPECT_TRUE(not_running(wait_for_pid(pid_file)));

  // Already fired: neither a run nor the five processes of a status start.
  std::filesystem::remove(stopped);
  EXPECT_THROW(executor.run(hanging_alias(pid_file, stopped), kGitCommandWait), AppError);
  EXPECT_THROW(executor.repository_info({"status"}), AppError);
  EXPECT_FALSE(std::filesystem::exists(stopped));
}

TEST(LocalGitRunner, MissingGitIsAnInstallHintAndAMissingRootIsNotFound) {
  test::FixtureRepo repo;
  const LocalGitExecutor executor(repo.dir());
  {
    test::TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    try {
      executor.run({"status"}, kGitCommandWait);
      FAIL();
    } catch (const AppError& error) {
      EXPECT_EQ(error, app_error_with_suggestion(
                           validation_error("Git não está instalado ou não está disponível no PATH."),
                           "Instale o Git for Windows e reinicie o Quorvalent."));
    }
  }
  const LocalGitExecutor gone(repo.scratch() / "missing");
  try {
    gone.run({"status"}, kGitCommandWait);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::NotFound);
  }
}

TEST(LocalGitRunner, RootJoinAndDisplayForms) {
  const LocalGitExecutor executor("/srv/repo");
  EXPECT_EQ(executor.root(), "/srv/repo");
  EXPECT_EQ(executor.join("src/a.rs"), "/srv/repo/src/a.rs");
  EXPECT_EQ(executor.join("/etc/x"), "/etc/x");
  EXPECT_EQ(display_windows_path(R"(\\?\C:\repo)"), R"(C:\repo)");
  EXPECT_EQ(display_windows_path(R"(\\?\UNC\server\share\r)"), R"(\\server\share\r)");
  EXPECT_EQ(display_windows_path("/plain/\xff"), "/plain/\xef\xbf\xbd");
}

TEST(LocalGitRunner, RebaseInProgressFollowsTheRebaseFolders) {
  test::FixtureRepo repo;
  repo.commit("f.txt", "base\n", "base");
  repo.git({"checkout", "-q", "-b", "topic"});
  repo.commit("f.txt", "topic\n", "topic");
  repo.git({"checkout", "-q", "main"});
  repo.commit("f.txt", "main\n", "main");
  const LocalGitExecutor executor(repo.dir());
  EXPECT_FALSE(executor.rebase_in_progress());
  EXPECT_NE(test::fixture_git_status(repo.dir(), {"rebase", "topic"}), 0);
  EXPECT_TRUE(executor.rebase_in_progress());
  repo.git({"rebase", "--abort"});
  EXPECT_FALSE(executor.rebase_in_progress());
}

// A run started ahead answers the first call with its arguments (the
// counter shows git ran once for it), a second call starts git again, and a
// run nobody asked for is stopped with its group, politely, when the
// executor goes.
TEST(LocalGitRunner, RunsAheadServeTheirCallOnceAndStopWhenNobodyTakesThem) {
  test::FixtureRepo repo;
  const auto counter = repo.scratch() / "runs";
  const std::vector<std::string> counted = {
      "-c", "alias.count=!echo x >> '" + counter.string() + "'; wc -l < '" + counter.string() + "'", "count"};
  const auto pid_file = repo.scratch() / "sleeper.pid";
  const auto stopped = repo.scratch() / "stopped";
  pid_t sleeper = -1;
  {
    const auto ahead = LocalGitExecutor(repo.dir()).with_runs_ahead({{counted}, {hanging_alias(pid_file, stopped)}});
    EXPECT_EQ(ahead->run(counted, kGitCommandWait).stdout_bytes, "1\n");
    EXPECT_EQ(ahead->with_cancel({})->run(counted, kGitCommandWait).stdout_bytes, "2\n");
    // Another cap or limit is another call.
    EXPECT_EQ(ahead->run_capped(counted, kGitCommandWait, 1).stdout_bytes, "3");
    sleeper = wait_for_pid(pid_file);
  }
  EXPECT_TRUE(std::filesystem::exists(stopped)) << "the run was killed without a SIGTERM first";
  EXPECT_TRUE(not_running(sleeper));
}

// A streamed call takes a run started ahead: its output arrives while git
// still runs (git waits for a file the receiver writes on its first piece),
// the outcome keeps none of it, and git ran only once. A receiver that
// throws stops the run.
TEST(LocalGitRunner, StreamedCallTakesARunAheadAndSeesItsOutputAsItArrives) {
  test::FixtureRepo repo;
  const auto counter = repo.scratch() / "runs";
  const auto go = repo.scratch() / "go";
  const std::vector<std::string> waiting = {
      "-c",
      "alias.wait=!echo x >> '" + counter.string() + "'; echo first; while [ ! -f '" + go.string() +
          "' ]; do sleep 0.01; done; echo second",
      "wait"};
  const auto pid_file = repo.scratch() / "sleeper.pid";
  const auto stopped = repo.scratch() / "stopped";
  std::vector<std::string> talking = hanging_alias(pid_file, stopped);
  talking[1].replace(talking[1].find("sleep 60"), 0, "echo started; ");
  const auto ahead = LocalGitExecutor(repo.dir()).with_runs_ahead({{waiting}, {talking}});
  std::string received;
  const CommandOutput output =
      ahead->with_cancel({})->run_streamed(waiting, {}, kGitCommandWait, [&](std::string_view piece) {
        if (received.empty()) std::ofstream(go) << "go";
        received.append(piece);
      });
  EXPECT_EQ(output.exit_code, 0);
  EXPECT_EQ(received, "first\nsecond\n");
  EXPECT_EQ(output.stdout_bytes, "");
  EXPECT_EQ(test::read_file(counter), "x\n");

  const pid_t sleeper = wait_for_pid(pid_file);
  EXPECT_THROW(ahead->run_streamed(talking, {}, kGitCommandWait,
                                   [](std::string_view) { throw std::runtime_error("receiver failed"); }),
               std::runtime_error);
  EXPECT_TRUE(std::filesystem::exists(stopped)) << "the run was killed without a SIGTERM first";
  EXPECT_TRUE(not_running(sleeper));
}

// Runs driven together have each output read as it comes, whichever run it
// comes from: a later run that writes more than a pipe holds is not left
// blocked behind an earlier one. Here the earlier run waits for the later
// one to end, so output left unread would hold both until their limit.
TEST(LocalGitRunner, RunsDrivenTogetherHaveEveryOutputReadAsItComes) {
  test::FixtureRepo repo;
  const auto fifo = repo.scratch() / "done";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> waiting = {"-c", "alias.wait=!cat '" + fifo.string() + "'", "wait"};
  const std::vector<std::string> talking = {
      "-c", "alias.talk=!head -c 300000 /dev/zero | tr '\\0' x; echo done > '" + fifo.string() + "'", "talk"};
  const auto ahead = LocalGitExecutor(repo.dir()).with_runs_ahead({{waiting}, {talking}});
  EXPECT_EQ(ahead->run(talking, kGitCommandWait).stdout_bytes, std::string(300000, 'x'));
  EXPECT_EQ(ahead->run(waiting, kGitCommandWait).stdout_bytes, "done\n");
}

// A caller whose own token fires stops waiting for a run ahead at once.
TEST(LocalGitRunner, CallerStopsWaitingForARunAheadWhenItsTokenFires) {
  test::FixtureRepo repo;
  const auto pid_file = repo.scratch() / "sleeper.pid";
  const auto stopped = repo.scratch() / "stopped";
  const auto ahead = LocalGitExecutor(repo.dir()).with_runs_ahead({{hanging_alias(pid_file, stopped)}});
  CancellationToken caller;
  std::thread canceller([&] {
    wait_for_pid(pid_file);
    caller.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  try {
    ahead->with_cancel(caller)->run(hanging_alias(pid_file, stopped), kGitCommandWait);
    ADD_FAILURE() << "the wait outlived the caller's token";
  } catch (const AppError& error) {
    EXPECT_EQ(error, git_canceled_error());
  }
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// Callers that come while another drives the runs wait for it and each get
// its own run's outcome, however the runs' ends interleave (run under
// ThreadSanitizer, a waiter must not look at a run the driver is settling).
TEST(LocalGitRunner, CallersWaitingWhileAnotherDrivesTakeTheirOwnRunsOutcome) {
  test::FixtureRepo repo;
  const auto napping = [](int index, const char* nap) {
    return std::vector<std::string>{"-c", "alias.nap=!sleep " + std::string(nap) + "; echo " + std::to_string(index),
                                    "nap"};
  };
  const std::vector<const char*> naps = {"0.3", "0.05", "0.1", "0", "0.15"};
  std::vector<LocalGitRunAhead> runs;
  for (std::size_t i = 0; i < naps.size(); ++i) runs.push_back({napping(static_cast<int>(i), naps[i])});
  const auto ahead = LocalGitExecutor(repo.dir()).with_runs_ahead(runs);
  std::vector<std::string> outputs(naps.size());
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < naps.size(); ++i) {
    callers.emplace_back([&, i] {
      outputs[i] = ahead->with_cancel({})->run(runs[i].args, kGitCommandWait).stdout_bytes;
    });
    // The first caller drives; the others come while it does.
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (std::thread& caller : callers) caller.join();
  for (std::size_t i = 0; i < naps.size(); ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n") << i;
}

// A run meant for the folder's own repository never reaches one above it,
// while an ordinary run (the root lookup) finds it as git would.
TEST(LocalGitRunner, RunsAheadWithinTheFolderDoNotLookAboveIt) {
  test::FixtureRepo repo;
  repo.commit("a.txt", "a\n", "a");
  const auto folder = repo.dir() / "sub";
  std::filesystem::create_directories(folder / ".git");
  const std::vector<std::string> within = {"rev-parse", "--show-toplevel"};
  const std::vector<std::string> anywhere = {"rev-parse", "--show-toplevel", "--show-prefix"};
  const auto ahead = LocalGitExecutor(folder).with_runs_ahead({{within, true}, {anywhere, false}});
  const CommandOutput refused = ahead->run(within, kGitCommandWait);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.stderr_bytes.find("not a git repository"), std::string::npos) << refused.stderr_bytes;
  EXPECT_EQ(ahead->run(anywhere, kGitCommandWait).stdout_bytes, test::canonical_text(repo.dir()) + "\nsub/\n");
}

// git reads a ':' in the folder's parent as the separator of its ceiling
// list, and would look above such a folder: its runs wait for their call
// instead of starting ahead (the folder becomes a repository in between).
TEST(LocalGitRunner, RunsAheadInAFolderWhoseParentNameHasAColonWaitForTheirCall) {
  test::FixtureRepo repo;
  repo.commit("a.txt", "a\n", "a");
  const auto folder = repo.dir() / "a:b" / "sub";
  std::filesystem::create_directories(folder / ".git");
  const std::vector<std::string> within = {"rev-parse", "--show-toplevel"};
  const auto ahead = LocalGitExecutor(folder).with_runs_ahead({{within, true}});
  // A run started ahead would have found the repository above by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  test::fixture_git(folder, {"init", "-q"});
  EXPECT_EQ(ahead->run(within, kGitCommandWait).stdout_bytes, test::canonical_text(folder) + "\n");
}

}  // namespace
}  // namespace qv
