#include "runtime/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "test_util.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::eventually;

ProcessSpec shell(std::string script) { return ProcessSpec{"sh", {"-c", std::move(script)}}; }

ProcessOutput run(const ProcessSpec& spec, std::optional<std::chrono::milliseconds> timeout = 30s,
                  std::optional<CancellationToken> cancel = std::nullopt) {
  SpawnResult<ProcessOutput> result = run_and_capture(spec, timeout, std::move(cancel));
  if (!result) ADD_FAILURE() << "spawn failed: " << result.error().io.text;
  return result ? std::move(result).value() : ProcessOutput{};
}

// Gone, or a zombie waiting for init: either way no longer running.
bool stopped(pid_t pid) {
  const char state = test::process_state(pid);
  return state == 0 || state == 'Z';
}

// Reads from `fd` until a newline (blocking).
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(Process, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ProcessOutput out = run(shell(c.script));
    EXPECT_EQ(out.exit_code, c.exit_code);
    EXPECT_EQ(out.signal, c.signal);
    EXPECT_FALSE(out.timed_out);
    EXPECT_FALSE(out.cancelled);
  }
}

TEST(Process, AppliesSpecOptions) {
  test::TempDir dir;
  setenv("QV_PROCESS_TEST_INHERITED", "herdado", 1);
  struct Case {
    const char* what;
    ProcessSpec spec;
    std::string stdout_bytes;
    std::string stderr_bytes;
  };
  ProcessSpec replaced = shell("printf '%s|%s' \"$QV_A\" \"$QV_PROCESS_TEST_INHERITED\"");
  replaced.env = std::map<std::string, std::string>{{"QV_A", "1"}, {"PATH", "/usr/bin:/bin"}};
  ProcessSpec replaced_and_added = replaced;
  replaced_and_added.extra_env = {{"QV_A", "2"}};
  ProcessSpec added = shell("printf '%s|%s' \"$QV_A\" \"$QV_PROCESS_TEST_INHERITED\"");
  added.extra_env = {{"QV_A", "3"}};
  ProcessSpec in_dir = shell("pwd");
  in_dir.cwd = dir.path();
  ProcessSpec merged = shell("printf a; printf b >&2; printf c");
  merged.merge_stderr = true;
  ProcessSpec stdin_null = shell("cat; printf end");
  ProcessSpec args{"printf", {"%s-%s", "um dois", "$HOME"}};

  const Case cases[] = {
      {"separate pipes", shell("printf out; printf err >&2"), "out", "err"},
      {"merged stderr keeps write order", merged, "abc", ""},
      {"env replaced", replaced, "1|", ""},
      {"env replaced plus additions", replaced_and_added, "2|", ""},
      {"additions over inherited env", added, "3|herdado", ""},
      {"working directory", in_dir, std::filesystem::canonical(dir.path()).string() + "\n", ""},
      {"stdin at end of file", stdin_null, "end", ""},
      {"arguments passed verbatim", args, "um dois-$HOME", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessOutput out = run(c.spec);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.stdout_bytes, c.stdout_bytes);
    EXPECT_EQ(out.stderr_bytes, c.stderr_bytes);
  }
  unsetenv("QV_PROCESS_TEST_INHERITED");
}

TEST(Process, DrainsMegabytesOnBothPipesWithoutDeadlock) {
  // stderr is filled first: a reader that waited for stdout's end first would
  // leave the child stuck on a full stderr pipe.
  const ProcessOutput out =
      run(shell("head -c 5242880 /dev/zero | tr '\\0' e >&2; head -c 5242880 /dev/zero | tr '\\0' o"), 60s);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_code, 0);
  ASSERT_EQ(out.stdout_bytes.size(), 5242880u);
  ASSERT_EQ(out.stderr_bytes.size(), 5242880u);
  EXPECT_EQ(out.stdout_bytes.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(out.stderr_bytes.find_first_not_of('e'), std::string::npos);
}

TEST(Process, TimeoutKillsTheWholeGroupAndKeepsPartialOutput) {
  const auto start = std::chrono::steady_clock::now();
  const ProcessOutput out = run(shell("sleep 100 & echo $!; wait"), 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.cancelled);
  EXPECT_EQ(out.signal, SIGKILL);
  EXPECT_EQ(out.exit_code, std::nullopt);
  const pid_t grandchild = std::stoi(out.stdout_bytes);
  EXPECT_TRUE(eventually([&] { return stopped(grandchild); })) << "grandchild sleep survived the timeout";
}

TEST(Process, CancellationKillsTheGroup) {
  test::TempDir dir;
  const std::filesystem::path started = dir / "started";
  CancellationToken token;
  // Cancels once the shell has started its background child.
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && !std::filesystem::exists(started); ++i) std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  const ProcessOutput out =
      run(shell("sleep 100 & echo $!; touch '" + started.string() + "'; wait"), std::nullopt, token.child());
  canceller.join();
  EXPECT_TRUE(out.cancelled);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.signal, SIGKILL);
  ASSERT_FALSE(out.stdout_bytes.empty());
  const pid_t grandchild = std::stoi(out.stdout_bytes);
  EXPECT_TRUE(eventually([&] { return stopped(grandchild); }));

  // Already cancelled: nothing is started.
  const ProcessOutput skipped = run(shell("touch '" + (dir / "ran").string() + "'"), std::nullopt, token);
  EXPECT_TRUE(skipped.cancelled);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(Process, ProgramThatCannotStartGivesTheErrno) {
  test::TempDir dir;
  test::write_file(dir / "not-executable", "#!/bin/sh\n");
  ::chmod((dir / "not-executable").c_str(), 0644);
  ProcessSpec bad_cwd{"true"};
  bad_cwd.cwd = dir / "missing";
  struct Case {
    const char* what;
    ProcessSpec spec;
    int error_number;
    IoErrorKind kind;
  };
  const Case cases[] = {
      {"name not on PATH", ProcessSpec{"qv-no-such-program"}, ENOENT, IoErrorKind::NotFound},
      {"missing path", ProcessSpec{(dir / "absent").string()}, ENOENT, IoErrorKind::NotFound},
      {"missing working directory", bad_cwd, ENOENT, IoErrorKind::NotFound},
      {"not executable", ProcessSpec{(dir / "not-executable").string()}, EACCES, IoErrorKind::PermissionDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpawnResult<ProcessOutput> result = run_and_capture(c.spec);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().error_number, c.error_number);
    EXPECT_EQ(result.error().io.kind, c.kind);
    EXPECT_EQ(result.error().io.text, io_error_from_errno(c.error_number).text);
  }
}

TEST(Process, StreamingModeTalksThroughTheFds) {
  ProcessSpec spec{"cat"};
  spec.stdin_mode = StdinMode::Pipe;
  SpawnResult<Process> started = Process::spawn(spec);
  ASSERT_TRUE(started.ok()) << started.error().io.text;
  Process& cat = *started;
  EXPECT_EQ(cat.try_wait(), std::nullopt);
  ASSERT_TRUE(cat.write_stdin("linha um\n"));
  EXPECT_EQ(read_line(cat.stdout_fd()), "linha um");
  cat.close_stdin();
  EXPECT_FALSE(cat.write_stdin("too late\n"));
  const ExitStatus status = cat.wait();
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(cat.try_wait()->exit_code, 0);
  EXPECT_FALSE(cat.kill_group(SIGTERM)) << "a reaped child's id may belong to someone else";
}

// Two pipes whose write ends sit at each other's target numbers in this
// process: each must still reach the child under the number asked for, and
// any other open descriptor must not reach it at all.
TEST(Process, PassesExtraDescriptorsUnderTheirChildNumbers) {
  int first[2], second[2];
  ASSERT_EQ(::pipe(first), 0);
  ASSERT_EQ(::pipe(second), 0);
  ASSERT_EQ(::dup2(first[1], 103), 103);
  ASSERT_EQ(::dup2(second[1], 104), 104);
  ::close(first[1]);
  ::close(second[1]);
  ASSERT_EQ(::dup2(first[0], 105), 105);  // open without close-on-exec

  ProcessSpec spec{"bash", {"-c", "echo a >&104; echo b >&103; [ -e /proc/$$/fd/105 ] && echo leaked; exit 0"}};
  spec.inherit_fds = {{103, 104}, {104, 103}};
  const ProcessOutput out = run(spec);
  ::close(103);
  ::close(104);
  ::close(105);
  EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
  EXPECT_EQ(out.stdout_bytes, "");
  EXPECT_EQ(read_line(first[0]), "a");
  EXPECT_EQ(read_line(second[0]), "b");
  ::close(first[0]);
  ::close(second[0]);

  ProcessSpec low{"true"};
  low.inherit_fds = {{0, 2}};
  const SpawnResult<Process> refused = Process::spawn(low);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error_number, EINVAL);
}

TEST(Process, WritingToAChildThatClosedStdinFailsInsteadOfRaisingSigpipe) {
  ProcessSpec spec = shell("exec 0<&-; printf ready; sleep 100");
  spec.stdin_mode = StdinMode::Pipe;
  SpawnResult<Process> started = Process::spawn(spec);
  ASSERT_TRUE(started.ok());
  char buffer[5];
  ASSERT_EQ(::read(started->stdout_fd(), buffer, sizeof buffer), 5);
  EXPECT_FALSE(started->write_stdin(std::string(1 << 20, 'x')));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// The input goes in while the output is drained, each far beyond a pipe's
// buffer; the input is ended in every case, so the child always finishes.
TEST(InputFeeder, FeedsWhileTheOutputIsDrainedAndAlwaysEndsTheInput) {
  const std::string megabytes(4 << 20, 'i');
  struct Case {
    const char* name;
    std::string script;
    std::string input;
    bool throwing_write;
    bool written;
    std::string output;
  };
  const Case cases[] = {
      {"megabytes through cat", "cat", megabytes, false, true, megabytes},
      {"empty input", "cat; printf end", "", false, true, "end"},
      {"a child that reads nothing", "exec 0<&-; printf gone", megabytes, false, false, "gone"},
      {"a write that throws", "cat; printf closed", "x", true, false, "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec = shell(c.script);
    spec.stdin_mode = StdinMode::Pipe;
    SpawnResult<Process> started = Process::spawn(spec);
    ASSERT_TRUE(started.ok());
    Process& child = started.value();
    const auto write = [&child, &c](std::string_view bytes) {
      if (c.throwing_write) throw std::runtime_error("refused");
      return child.write_stdin(bytes);
    };
    InputFeeder feeder("test-input", c.input, write, [&child] { child.close_stdin(); });
    const ProcessOutput output = child.capture(30s);
    EXPECT_EQ(feeder.join(), c.written);
    EXPECT_EQ(feeder.failure() != nullptr, c.throwing_write);
    EXPECT_FALSE(output.timed_out);
    EXPECT_EQ(output.stdout_bytes.size(), c.output.size());
    EXPECT_TRUE(output.stdout_bytes == c.output);
  }
}

TEST(Process, KillGroupAndDropReachTheWholeGroupAndLeaveNoZombie) {
  SpawnResult<Process> started = Process::spawn(shell("sleep 100 & echo $!; sleep 100"));
  ASSERT_TRUE(started.ok());
  const pid_t child = started->pid();
  const pid_t grandchild = std::stoi(read_line(started->stdout_fd()));
  EXPECT_EQ(::getpgid(grandchild), child) << "the child leads its own group";
  EXPECT_EQ(::getsid(child), child) << "the child leads its own session";
  { Process dropped = std::move(started).value(); }
  EXPECT_EQ(test::process_state(child), 0) << "dropped child was not reaped";
  EXPECT_TRUE(eventually([&] { return stopped(grandchild); }));

  SpawnResult<Process> second = Process::spawn(shell("sleep 100"));
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->kill_group(SIGTERM));
  EXPECT_EQ(second->wait().signal, SIGTERM);
}

TEST(Process, TerminateGroupLetsTheChildCleanUpThenKillsTheRest) {
  test::TempDir dir;
  const std::filesystem::path cleaned = dir / "cleaned";
  // The child cleans up on SIGTERM; the member it started ignores SIGTERM.
  SpawnResult<Process> started = Process::spawn(
      shell("trap 'touch \"" + cleaned.string() + "\"; exit 3' TERM; (trap '' TERM; exec sleep 100) & echo $!; "
            "while :; do sleep 0.05; done"));
  ASSERT_TRUE(started.ok());
  const pid_t stubborn = std::stoi(read_line(started->stdout_fd()));
  const ExitStatus status = started->terminate_group(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(status.exit_code, 3);
  EXPECT_TRUE(std::filesystem::exists(cleaned)) << "the child got no chance to clean up";
  EXPECT_TRUE(stopped(stubborn)) << "a member of the group outlived the stop";
  EXPECT_EQ(started->terminate_group(std::chrono::steady_clock::now()).exit_code, 3) << "a reaped child is reported";

  // A child that ignores SIGTERM is killed once the grace has passed.
  SpawnResult<Process> deaf = Process::spawn(shell("trap '' TERM; echo ready; exec sleep 100"));
  ASSERT_TRUE(deaf.ok());
  EXPECT_EQ(read_line(deaf->stdout_fd()), "ready");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(deaf->terminate_group(start + 200ms).signal, SIGKILL);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(Process, ChildStartsWithDefaultSignalHandling) {
  // A parent that ignores SIGPIPE (as servers do) must not pass that on: the
  // producer of a pipeline whose reader left should die quietly of SIGPIPE.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  const ProcessOutput out = run(shell("yes | head -c 3"));
  sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(out.stdout_bytes, "y\ny");
  EXPECT_EQ(out.stderr_bytes, "");
}

TEST(Process, DetachedChildOutlivesItsStarterAndIsReapedWhenItEnds) {
  test::TempDir dir;
  const std::filesystem::path go = dir / "go";
  const SpawnResult<pid_t> started =
      spawn_detached(shell("while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done"));
  ASSERT_TRUE(started.ok());
  const pid_t child = started.value();
  EXPECT_EQ(::getsid(child), child) << "the child leads its own session";
  EXPECT_NE(test::process_state(child), 0) << "the starter's return ended the child";
  test::write_file(go, "");
  EXPECT_TRUE(eventually([&] { return test::process_state(child) == 0; })) << "the ended child was left a zombie";

  const SpawnResult<pid_t> missing = spawn_detached(ProcessSpec{"qv-no-such-program-anywhere", {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().error_number, ENOENT);
}

}  // namespace
}  // namespace qv
