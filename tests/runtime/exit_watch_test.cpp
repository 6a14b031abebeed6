// The exit watcher: children awaited together on their pidfds, with their
// statuses, without a thread per child; a cancelled watch never calls back.
#include "runtime/exit_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/oneshot.h"
#include "test_util.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A child that waits on its stdin where the script reads it.
std::shared_ptr<Process> start(const std::string& script) {
  ProcessSpec spec{"sh", {"-c", script}};
  spec.stdin_mode = StdinMode::Pipe;
  SpawnResult<Process> spawned = Process::spawn(spec);
  if (!spawned) throw std::runtime_error("spawn failed");
  return std::make_shared<Process>(std::move(spawned).value());
}

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST(ExitWatch, ReportsEveryChildsStatusWithoutAThreadEach) {
  // The watcher's own thread exists before the count is taken.
  watch_exit(start("exit 0"), [](ExitStatus) {}).detach();

  struct Case {
    std::string script;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 20; ++i) cases.push_back({"read line; exit " + std::to_string(i), i, std::nullopt});
  cases.push_back({"read line; kill -TERM $$", std::nullopt, SIGTERM});

  std::mutex mutex;
  std::map<std::size_t, ExitStatus> seen;
  std::vector<std::shared_ptr<Process>> children;
  std::vector<ExitWatch> watches;
  const std::size_t before = thread_count();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    children.push_back(start(cases[i].script));
    watches.push_back(watch_exit(children.back(), [&, i](ExitStatus status) {
      std::lock_guard lock(mutex);
      seen.emplace(i, status);
    }));
  }
  EXPECT_LE(thread_count(), before + 1) << "children are awaited together";
  for (const auto& child : children) child->close_stdin();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return seen.size() == cases.size();
  }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].script);
    EXPECT_EQ(seen[i].exit_code, cases[i].exit_code);
    EXPECT_EQ(seen[i].signal, cases[i].signal);
    // Reaped by then: the status stays the child's own.
    EXPECT_EQ(children[i]->try_wait()->exit_code, cases[i].exit_code);
  }
}

TEST(ExitWatch, ACancelledWatchNeverCallsBack) {
  std::shared_ptr<Process> child = start("read line; exit 0");
  std::atomic<int> calls{0};
  ExitWatch watch = watch_exit(child, [&](ExitStatus) { ++calls; });
  watch.cancel();
  child->close_stdin();
  EXPECT_EQ(child->wait().exit_code, 0);

  // A later watch proves the watcher went past that exit.
  auto [done, done_wait] = OneShot<bool>::make();
  watch_exit(start("exit 0"), [done = done](ExitStatus) { done.set(true); }).detach();
  EXPECT_TRUE(done_wait.wait());
  EXPECT_EQ(calls.load(), 0);
}

TEST(ExitWatch, ABarePidIsReapedWhenItExits) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(gate[1]);
    char c;
    (void)::read(gate[0], &c, 1);
    ::_exit(0);
  }
  ::close(gate[0]);
  reap_when_exited(pid);
  ::close(gate[1]);
  // Neither running nor a zombie once reaped.
  EXPECT_TRUE(eventually([&] { return test::process_state(pid) == 0; }));
}

}  // namespace
}  // namespace qv
