// The data folder's lock against a lock file swapped at the worst moment of
// a start: right after the start looked at the name, and right before it
// locks the file it opened. The test steps into those two moments by
// standing in for the system's fstatat and flock in this test program (the
// lock's code calls them by name, so the program's own definitions take
// their place); each stand-in makes the system call itself and, once armed,
// runs the test's swap at that moment, exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "desktop/single_instance.h"
#include "support/temp_dir.h"

namespace {

enum class Step { none, after_looking_at_the_name, before_locking };

std::atomic<Step> armed_step{Step::none};
std::function<void()> swap_now;

void run_swap_if_armed(Step step) {
  Step expected = step;
  if (armed_step.compare_exchange_strong(expected, Step::none)) swap_now();
}

}  // namespace

extern "C" int fstatat(int folder, const char* path, struct stat* info, int flags) {
  const int result = static_cast<int>(::syscall(SYS_newfstatat, folder, path, info, flags));
  if (result == 0 && std::strcmp(path, qv::kDataLockFileName) == 0) run_swap_if_armed(Step::after_looking_at_the_name);
  return result;
}

extern "C" int flock(int fd, int operation) {
  run_swap_if_armed(Step::before_locking);
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

namespace qv {
namespace {

namespace fs = std::filesystem;

struct LockFileSwap : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(prepare_data());
    test::write_file(lock_file, "");
    ::chmod(lock_file.c_str(), 0600);
  }
  void TearDown() override { armed_step = Step::none; }

  bool prepare_data() { return fs::create_directories(data) && ::chmod(data.c_str(), 0700) == 0; }
  void arm(Step step, std::function<void()> swap) {
    swap_now = std::move(swap);
    armed_step = step;
  }
  static struct stat status(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
  }
  static bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }

  test::TempDir dir;
  fs::path data = dir / "data";
  fs::path lock_file = data / kDataLockFileName;
};

// An instance that puts its lock file in place between a start's open and its
// lock (the start then locks a file no longer at the name, which no one
// holds) keeps the start out: a lock counts only while its file is still the
// one at the name.
TEST_F(LockFileSwap, ALockFileReplacedBeforeItIsLockedIsLookedAtAgain) {
  const fs::path theirs = data / "running-instance";
  test::write_file(theirs, "");
  ::chmod(theirs.c_str(), 0600);
  UniqueFd running(::open(theirs.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(running.get(), LOCK_EX | LOCK_NB), 0);
  const struct stat running_file = status(theirs);
  arm(Step::before_locking, [&] { ASSERT_EQ(::rename(theirs.c_str(), lock_file.c_str()), 0); });

  const std::optional<UniqueFd> lock = lock_data_folder(data);
  EXPECT_EQ(armed_step.load(), Step::none) << "the start never reached its lock";
  EXPECT_FALSE(lock) << "a start ran beside the instance holding the lock file at the name";
  EXPECT_TRUE(same_file(status(lock_file), running_file));
}

// A FIFO swapped in for the private lock file right after a start looked at
// it is never opened as the lock: the file opened must be the file looked
// at, or the name is looked at again, and the FIFO is replaced by a private
// file of the user's.
TEST_F(LockFileSwap, AFifoSwappedInAfterTheLookIsNeverTheLock) {
  const fs::path fifo = data / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct stat private_file = status(lock_file);
  arm(Step::after_looking_at_the_name,
      [&] { ASSERT_EQ(::renameat2(AT_FDCWD, fifo.c_str(), AT_FDCWD, lock_file.c_str(), RENAME_EXCHANGE), 0); });

  const std::optional<UniqueFd> lock = lock_data_folder(data);
  EXPECT_EQ(armed_step.load(), Step::none) << "the start never looked at the name";
  ASSERT_TRUE(lock);
  struct stat held {};
  ASSERT_EQ(::fstat(lock->get(), &held), 0);
  EXPECT_TRUE(S_ISREG(held.st_mode)) << "the lock is held on a FIFO";
  const struct stat named = status(lock_file);
  EXPECT_TRUE(S_ISREG(named.st_mode));
  EXPECT_TRUE(same_file(named, held)) << "the lock is not the file at the name";
  EXPECT_EQ(named.st_mode & 07777, 0600u);
  EXPECT_TRUE(same_file(status(fifo), private_file)) << "the file swapped out is left as it was";
}

}  // namespace
}  // namespace qv
