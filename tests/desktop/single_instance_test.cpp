#include "desktop/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "logging/log.h"
#include "runtime/process.h"
#include "support/proc_files.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SecondLaunch> launches;
};

TEST(SingleInstance, SecondStartHandsItsLaunchToTheFirst) {
  test::TempDir dir;
  InstanceClaim first = InstanceClaim::claim(dir.path());
  ASSERT_TRUE(first.listener);
  InstanceClaim second = InstanceClaim::claim(dir.path());
  ASSERT_FALSE(second.listener) << "the lock is held by the first";

  Received received;
  first.listener->start([&](SecondLaunch launch) {
    std::lock_guard lock(received.mutex);
    received.launches.push_back(std::move(launch));
    received.changed.notify_all();
  });
  const SecondLaunch sent{{"tervanel-osmeki", "--flag", "/abs/dir", "com espaço é"}, "/home/user"};
  EXPECT_EQ(hand_over_launch(second.socket_path, sent), std::nullopt);
  std::unique_lock lock(received.mutex);
  ASSERT_TRUE(received.changed.wait_for(lock, std::chrono::seconds(5), [&] { return !received.launches.empty(); }));
  EXPECT_EQ(received.launches[0].args, sent.args);
  EXPECT_EQ(received.launches[0].cwd, sent.cwd);
}

// A second start that finds no instance listening yet (the socket file
// missing, or left by an instance that ended) waits for the folder to change,
// and hands its launch over once the first instance listens.
TEST(SingleInstance, SecondStartWaitsForTheFirstToListen) {
  for (const bool stale_socket : {false, true}) {
    SCOPED_TRACE(stale_socket ? "stale socket file" : "no socket file");
    test::TempDir dir;
    if (stale_socket) {
      InstanceClaim ended = InstanceClaim::claim(dir.path());
      // Left behind as a crashed instance would leave it.
      const fs::path kept = dir.path() / "kept.sock";
      fs::create_hard_link(ended.socket_path, kept);
      ended.listener.reset();
      fs::rename(kept, dir.path() / "instance.sock");
    }
    std::atomic<pid_t> tid{0};
    std::optional<std::string> outcome = "not run";
    std::thread second([&] {
      tid = ::gettid();
      outcome = hand_over_launch(dir.path() / "instance.sock", SecondLaunch{{"prog"}, "/"});
    });
    // Waiting on the folder, not retrying in a loop.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((tid == 0 || test::thread_state(tid) != 'S') && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    EXPECT_EQ(test::thread_state(tid), 'S');
    InstanceClaim first = InstanceClaim::claim(dir.path());
    ASSERT_TRUE(first.listener);
    Received received;
    first.listener->start([&](SecondLaunch launch) {
      std::lock_guard lock(received.mutex);
      received.launches.push_back(std::move(launch));
      received.changed.notify_all();
    });
    second.join();
    EXPECT_EQ(outcome, std::nullopt);
    std::unique_lock lock(received.mutex);
    EXPECT_TRUE(received.changed.wait_for(lock, std::chrono::seconds(5), [&] { return !received.launches.empty(); }));
  }
}

TEST(SingleInstance, FirstInstanceGoneLeavesTheWayFree) {
  test::TempDir dir;
  { InstanceClaim first = InstanceClaim::claim(dir.path()); }
  InstanceClaim again = InstanceClaim::claim(dir.path());
  EXPECT_TRUE(again.listener) << "a stale socket file does not block a new first instance";
}

TEST(SingleInstance, RelativePathsAreResolvedByTheSecondStart) {
  const std::vector<std::string> args{"prog", "src/main.rs", "-x", "/etc", "..", ""};
  EXPECT_EQ(absolute_launch_args(args, "/home/u/proj"),
            (std::vector<std::string>{"prog", "/home/u/proj/src/main.rs", "-x", "/etc", "/home/u/proj/..", ""}));
}

TEST(SingleInstance, RuntimeFolderMustBeThisUsersOnly) {
  test::TempDir runtime;
  const char* previous = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = previous ? previous : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const fs::path dir = instance_dir();
  struct stat info;
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ::chmod(dir.c_str(), 0777);
  instance_dir();
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "an opened-up folder is closed again";
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_THROW(instance_dir(), std::runtime_error);
  }
  if (previous) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

// A process of another user that reaches the socket is turned away: its
// request never reaches the application.
TEST(SingleInstance, RequestFromAnotherUserIsRefused) {
  if (::geteuid() != 0 || ::access("/usr/sbin/runuser", X_OK) != 0) GTEST_SKIP() << "needs root and runuser";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  InstanceClaim first = InstanceClaim::claim(dir.path());
  ASSERT_TRUE(first.listener);
  ::chmod(first.socket_path.c_str(), 0777);
  bool called = false;
  first.listener->start([&](SecondLaunch) { called = true; });
  log::Capture capture;

  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  // The test program itself must be reachable by that user.
  const fs::path copy = dir / "client";
  fs::copy_file(self, copy);
  ::chmod(copy.c_str(), 0755);
  const SpawnResult<ProcessOutput> out = run_and_capture(
      {"/usr/sbin/runuser", {"-u", "nobody", "--", copy.string(), "--instance-client", first.socket_path.string(),
                             "prog", "/tmp"}},
      std::chrono::seconds(30));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->exit_code, 1) << out->stdout_bytes << out->stderr_bytes;
  EXPECT_NE(out->stderr_bytes.find("a instância em execução recusou o pedido"), std::string::npos) << out->stderr_bytes;
  first.listener.reset();
  EXPECT_FALSE(called);
  EXPECT_EQ(capture.with_message("pedido de outra instância recusado: usuário diferente").size(), 1u);
}

}  // namespace
}  // namespace qv
