#include "desktop/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <thread>

#include "logging/log.h"
#include "runtime/process.h"
#include "runtime/waits.h"
#include "support/file_modes.h"
#include "support/proc_files.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "support/unprivileged_user.h"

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

// A copy of the test program in `dir`, which another user can run (the build
// folder may be closed to them).
fs::path copy_of_this_program(const fs::path& dir) {
  const fs::path copy = dir / "client";
  fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return copy;
}

// Starts the listener of `claim` and collects what it is handed.
void collect(InstanceClaim& claim, Received& received) {
  claim.listener->start([&received](SecondLaunch launch) {
    std::lock_guard lock(received.mutex);
    received.launches.push_back(std::move(launch));
    received.changed.notify_all();
  });
}

bool wait_for_launches(Received& received, std::size_t count) {
  std::unique_lock lock(received.mutex);
  return received.changed.wait_for(lock, std::chrono::seconds(5), [&] { return received.launches.size() >= count; });
}

// Whatever sits at the socket's name when a first instance starts cannot be a
// live socket of ours (the lock was free), and gives way to the new one.
TEST(SingleInstance, AnythingLeftAtTheSocketNameGivesWay) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases{
      {"a folder with a file", [](const fs::path& at) {
         fs::create_directories(at / "inner");
         test::write_file(at / "inner" / "file", "x");
       }},
      {"an empty folder", [](const fs::path& at) { fs::create_directory(at); }},
      {"a regular file", [](const fs::path& at) { test::write_file(at, "not a socket"); }},
      {"a link to a folder", [](const fs::path& at) {
         fs::create_directory(at.parent_path() / "elsewhere");
         fs::create_directory_symlink(at.parent_path() / "elsewhere", at);
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    make(dir / "instance.sock");
    InstanceClaim first = InstanceClaim::claim(dir.path());
    ASSERT_TRUE(first.listener);
    Received received;
    collect(first, received);
    InstanceClaim second = InstanceClaim::claim(dir.path());
    ASSERT_FALSE(second.listener);
    EXPECT_EQ(hand_over_launch(second.socket_path, SecondLaunch{{"prog"}, "/"}), std::nullopt);
    EXPECT_TRUE(wait_for_launches(received, 1));
    EXPECT_TRUE(fs::exists(dir / "elsewhere") || name != "a link to a folder") << "the link's target stays";
  }
}

int connect_to(const fs::path& socket_path) {
  // Not waiting: a listener that stopped taking connections fails the test
  // instead of hanging it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Clients that connect and say nothing hold up no second start: each is read
// beside the others within its own limit, and past the most the listener
// keeps, the longest waiting one makes room.
TEST(SingleInstance, IdleClientsHoldUpNoHandOver) {
  override_wait(kInstanceIoTimeout.name, std::chrono::milliseconds(1500));
  for (const std::size_t idle_count : {std::size_t{18}, kInstanceMaxClients + 6}) {
    SCOPED_TRACE(idle_count);
    test::TempDir dir;
    InstanceClaim first = InstanceClaim::claim(dir.path());
    ASSERT_TRUE(first.listener);
    Received received;
    collect(first, received);
    std::vector<UniqueFd> idle;
    for (std::size_t i = 0; i < idle_count; ++i) {
      idle.emplace_back(connect_to(dir / "instance.sock"));
      ASSERT_TRUE(idle.back()) << i;
    }
    EXPECT_EQ(hand_over_launch(dir / "instance.sock", SecondLaunch{{"prog", "real"}, "/"}), std::nullopt);
    ASSERT_TRUE(wait_for_launches(received, 1));
    EXPECT_EQ(received.launches[0].args, (std::vector<std::string>{"prog", "real"}));
    // Each idle client is let go once its own limit has passed.
    char byte;
    pollfd entry{idle.back().get(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 10000), 1);
    EXPECT_EQ(::recv(idle.back().get(), &byte, 1, 0), 0);
  }
  clear_wait_overrides();
}

// A folder whose path is too long for a socket address still holds a guard
// that a second start reaches.
TEST(SingleInstance, LongFolderPathStillHandsOver) {
  test::TempDir root;
  const fs::path dir = root / std::string(60, 'a') / std::string(60, 'b');
  fs::create_directories(dir);
  ASSERT_GT((dir / "instance.sock").string().size(), sizeof(sockaddr_un::sun_path));
  InstanceClaim first = InstanceClaim::claim(dir);
  ASSERT_TRUE(first.listener);
  EXPECT_TRUE(fs::is_socket(dir / "instance.sock")) << "the socket lives in the folder itself";
  Received received;
  collect(first, received);
  InstanceClaim second = InstanceClaim::claim(dir);
  ASSERT_FALSE(second.listener);
  EXPECT_EQ(hand_over_launch(second.socket_path, SecondLaunch{{"prog"}, "/"}), std::nullopt);
  EXPECT_TRUE(wait_for_launches(received, 1));
}

// The data folder admits one application at a time, and is free again once
// it has ended.
TEST(SingleInstance, DataFolderAdmitsOneApplication) {
  test::TempDir root;
  const fs::path data = root / "data" / "com.quorvalent.app";
  std::optional<UniqueFd> first = lock_data_folder(data);
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_FALSE(lock_data_folder(data)) << "a second application is turned away";
  first.reset();
  EXPECT_TRUE(lock_data_folder(data));
  test::write_file(root / "file", "");
  EXPECT_THROW(lock_data_folder(root / "file"), std::runtime_error);
}

// Starts at the same instant (threads, each with open files of its own as
// processes have) on a data folder whose lock file was left in any form by
// an earlier version, the user or another user: exactly one takes the lock
// each round and the others find it taken (none fails, none runs beside it);
// the lock file ends a private file of the user's, and nothing a link or a
// second name led to is touched.
TEST(SingleInstance, SimultaneousStartsTakeTheDataFolderOnceWhateverTheLockFileWas) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path lock_file = data / kDataLockFileName;
  const fs::path notes = dir / "notes.txt";
  const fs::path second_name = dir / "second-name";
  const auto other = test::unprivileged_user();
  const struct {
    const char* form;
    std::function<void()> make;
  } cases[] = {
      {"absent", [] {}},
      {"the user's own 0644 file", [&] {
         test::write_file(lock_file, "");
         ::chmod(lock_file.c_str(), 0644);
       }},
      {"a second name of a file of the user's", [&] {
         test::write_file(second_name, "outro nome");
         fs::create_hard_link(second_name, lock_file);
       }},
      {"a link to a file of the user's", [&] { fs::create_symlink(notes, lock_file); }},
      {"a dangling link", [&] { fs::create_symlink(dir / "nowhere", lock_file); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock_file.c_str(), 0600), 0); }},
      {"another user's file", [&] {
         test::write_file(lock_file, "");
         if (other) ASSERT_EQ(::chown(lock_file.c_str(), other->first, other->second), 0);
         ::chmod(lock_file.c_str(), 0666);
       }},
  };
  constexpr int kStarts = 6;
  constexpr int kRounds = 60;
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", c.form, round + 1));
      fs::create_directories(data);
      std::error_code ec;
      fs::remove(lock_file, ec);
      fs::remove(second_name, ec);
      test::write_file(notes, "minhas notas");
      c.make();
      std::vector<std::optional<UniqueFd>> locks(kStarts);
      std::vector<std::string> failures(kStarts);
      std::latch gate(kStarts);
      std::vector<std::thread> starts;
      for (int i = 0; i < kStarts; ++i) {
        starts.emplace_back([&, i] {
          gate.arrive_and_wait();
          try {
            locks[i] = lock_data_folder(data);
          } catch (const std::exception& failure) {
            failures[i] = failure.what();
          }
        });
      }
      for (std::thread& start : starts) start.join();
      EXPECT_EQ(std::count(failures.begin(), failures.end(), std::string()), kStarts)
          << fmt::format("{}", fmt::join(failures, " | "));
      EXPECT_EQ(std::count_if(locks.begin(), locks.end(), [](const auto& lock) { return lock.has_value(); }), 1);
      struct stat info {};
      ASSERT_EQ(::lstat(lock_file.c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_uid, ::geteuid());
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      EXPECT_EQ(info.st_nlink, 1u);
      EXPECT_EQ(test::read_file(notes), "minhas notas");
      if (fs::exists(second_name)) EXPECT_EQ(test::read_file(second_name), "outro nome");
      if (HasFailure()) return;
    }
  }
}

// What cannot be made the user's own lock ends the start with a message that
// names it, says what it is and what to do, and is left as it was: a folder
// at the lock file's name, or, while the lock file is to be replaced, a
// guard that is no regular file of the user's (a link, a folder, a FIFO,
// another user's file).
TEST(SingleInstance, ALockThatCannotBeMadeTheUsersOwnEndsTheStart) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path lock_file = data / kDataLockFileName;
  const fs::path guard = data / kDataLockGuardName;
  const fs::path elsewhere = dir / "elsewhere";
  const auto other = test::unprivileged_user();
  // A lock file open to others, which a start replaces under the guard.
  const auto replaceable_lock_file = [&] {
    test::write_file(lock_file, "");
    ::chmod(lock_file.c_str(), 0644);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::path named;
    const char* what;
  };
  std::vector<Case> cases{
      {"a folder at the lock file's name", [&] { fs::create_directories(lock_file / "inner"); }, lock_file,
       "Is a directory"},
      {"a link at the guard's name", [&] {
         replaceable_lock_file();
         test::write_file(elsewhere, "");
         fs::create_symlink(elsewhere, guard);
       }, guard, "é um link simbólico, não um arquivo deste usuário: com o Quorvalent fechado, apague-o"},
      {"a folder at the guard's name", [&] {
         replaceable_lock_file();
         fs::create_directories(guard / "inner");
       }, guard, "é uma pasta, não um arquivo: com o Quorvalent fechado, apague ou mova essa pasta"},
      {"a FIFO at the guard's name", [&] {
         replaceable_lock_file();
         ASSERT_EQ(::mkfifo(guard.c_str(), 0600), 0);
       }, guard, "é um FIFO (pipe nomeado), não um arquivo comum: com o Quorvalent fechado, apague-o"},
  };
  if (other) {
    cases.push_back({"another user's file at the guard's name", [&] {
                       replaceable_lock_file();
                       test::write_file(guard, "");
                       ASSERT_EQ(::chown(guard.c_str(), other->first, other->second), 0);
                     },
                     guard, "pertence a outro usuário"});
  } else if (test::running_in_ci()) {
    ADD_FAILURE() << "another user's guard needs root";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(data, ec);
    fs::remove_all(elsewhere, ec);
    fs::create_directories(data);
    c.make();
    struct stat before {};
    ASSERT_EQ(::lstat(c.named.c_str(), &before), 0);
    const DataFolderClaim claim = claim_data_folder(data);
    EXPECT_FALSE(claim.lock);
    EXPECT_TRUE(claim.refusal.starts_with("pasta de dados não travada: ")) << claim.refusal;
    EXPECT_NE(claim.refusal.find(c.named.string()), std::string::npos) << claim.refusal;
    EXPECT_NE(claim.refusal.find(c.what), std::string::npos) << claim.refusal;
    struct stat after {};
    ASSERT_EQ(::lstat(c.named.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (fs::is_regular_file(elsewhere)) EXPECT_EQ(test::mode_of(elsewhere), 0644u) << "the link's file was changed";
  }
  // A folder another instance holds is in use, not broken.
  fs::remove_all(data);
  const DataFolderClaim first = claim_data_folder(data);
  ASSERT_TRUE(first.lock) << first.refusal;
  EXPECT_EQ(claim_data_folder(data).refusal, "outra instância do Quorvalent já usa a pasta de dados " + data.string());
}

// A guard that is a regular file of the user's serves whatever its mode or
// its other names (a data folder restored by `chmod -R go+r` or `cp -al`): it
// is narrowed to 0600 and the start runs; a second start is still turned away
// and another name keeps its file.
TEST(SingleInstance, AGuardOfTheUsersServesWhateverItsModeOrNames) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path guard = data / kDataLockGuardName;
  const fs::path second_name = dir / "backup-guard";
  const struct {
    const char* name;
    mode_t mode;
    bool second_name;
  } cases[] = {
      {"open to others (chmod -R go+r)", 0644, false},
      {"open to all for writing", 0666, false},
      {"without any access", 0000, false},
      {"with a second name (cp -al)", 0600, true},
      {"open to others, with a second name", 0644, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(data, ec);
    fs::remove(second_name, ec);
    fs::remove(dir / "backup-lock", ec);
    fs::create_directories(data);
    // The lock file is to be replaced (it has a second name, as cp -al
    // leaves it): the guard is taken.
    test::write_file(data / kDataLockFileName, "");
    fs::create_hard_link(data / kDataLockFileName, dir / "backup-lock");
    test::write_file(guard, "");
    ASSERT_EQ(::chmod(guard.c_str(), c.mode), 0);
    if (c.second_name) fs::create_hard_link(guard, second_name);

    const DataFolderClaim claim = claim_data_folder(data);
    ASSERT_TRUE(claim.lock) << claim.refusal;
    EXPECT_EQ(test::mode_of(guard), 0600u);
    struct stat lock {};
    ASSERT_EQ(::lstat((data / kDataLockFileName).c_str(), &lock), 0);
    EXPECT_TRUE(S_ISREG(lock.st_mode));
    EXPECT_EQ(lock.st_nlink, 1u) << "the lock file was not replaced";
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
    if (c.second_name) EXPECT_TRUE(fs::equivalent(guard, second_name)) << "the other name lost its file";
    EXPECT_EQ(claim_data_folder(data).refusal,
              "outra instância do Quorvalent já usa a pasta de dados " + data.string());
  }
}

// Another local user who opened the data folder (made 0755 by an earlier
// version) and holds a lock on it, or who put a lock file of their own in it
// while it was open to all, keeps nobody out: the folder becomes the user's
// alone and the lock is a file in it that only the user can open.
TEST(SingleInstance, AnotherUserCannotHoldTheDataFolder) {
  if (::geteuid() != 0 || ::access("/usr/sbin/runuser", X_OK) != 0) {
    if (test::running_in_ci()) FAIL() << "needs root and runuser";
    GTEST_SKIP() << "needs root and runuser";
  }
  constexpr const char* kOther = "qvinstother";
  if (!::getpwnam(kOther)) (void)std::system("useradd -M -r -s /usr/sbin/nologin qvinstother >/dev/null 2>&1");
  const struct passwd* other = ::getpwnam(kOther);
  ASSERT_TRUE(other);

  // Holds an exclusive lock on each path it can, says "held N", and waits.
  constexpr const char* kHolder = R"PY(
import fcntl, os, sys
held = 0
for path in sys.argv[1:]:
    try:
        fd = os.open(path, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        held += 1
    except OSError as error:
        print(path, error, file=sys.stderr)
print("held", held, flush=True)
sys.stdin.read()
)PY";
  const auto hold = [&](const std::vector<std::string>& paths) {
    ProcessSpec spec{.program = "/usr/sbin/runuser", .args = {"-u", kOther, "--", "/usr/bin/python3", "-c", kHolder}};
    spec.args.insert(spec.args.end(), paths.begin(), paths.end());
    spec.stdin_mode = StdinMode::Pipe;
    auto started = Process::spawn(spec);
    EXPECT_TRUE(started.ok());
    Process process = std::move(started).value();
    const std::string line = test::read_first_line(process.stdout_fd());
    return std::make_pair(std::move(process), line);
  };

  for (const bool foreign_lock_file : {false, true}) {
    SCOPED_TRACE(foreign_lock_file ? "a lock file of the other user's" : "the folder itself");
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path data = dir / "com.quorvalent.app";
    const fs::path lock_file = data / kDataLockFileName;
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(data.c_str(), foreign_lock_file ? 0777 : 0755), 0);
    if (foreign_lock_file) {
      test::write_file(lock_file, "");
      ASSERT_EQ(::chown(lock_file.c_str(), other->pw_uid, other->pw_gid), 0);
      ::chmod(lock_file.c_str(), 0666);
    }
    auto [holder, held] = hold({data.string(), lock_file.string()});
    ASSERT_EQ(held, foreign_lock_file ? "held 2" : "held 1");

    // The user's start runs.
    std::optional<UniqueFd> lock = lock_data_folder(data);
    EXPECT_TRUE(lock) << "the other user's lock kept the user out";
    struct stat info {};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(lock_file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // A second start of the user's is still kept out.
    EXPECT_FALSE(lock_data_folder(data));
    holder.close_stdin();
    holder.wait();

    // Now the other user can lock neither the folder nor the lock file.
    auto [again, held_now] = hold({data.string(), lock_file.string()});
    EXPECT_EQ(held_now, "held 0");
    again.close_stdin();
    again.wait();
  }

  // A link at the lock file's name is not followed: it is replaced.
  test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path elsewhere = dir / "elsewhere";
  test::write_file(elsewhere, "");
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (data / kDataLockFileName).c_str()), 0);
  EXPECT_TRUE(lock_data_folder(data));
  struct stat info {};
  ASSERT_EQ(::lstat((data / kDataLockFileName).c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

// Without a runtime folder, another local user who makes the folder a first
// start would use before it does (open to all) cannot switch the guard off:
// the folder is one of the user's own.
TEST(SingleInstance, AnotherUserCannotMakeTheGuardFolderFirst) {
  if (::geteuid() != 0 || ::access("/usr/sbin/runuser", X_OK) != 0) {
    if (test::running_in_ci()) FAIL() << "needs root and runuser";
    GTEST_SKIP() << "needs root and runuser";
  }
  const auto user = test::unprivileged_user();
  ASSERT_TRUE(user);
  constexpr const char* kOther = "qvinstother";
  if (!::getpwnam(kOther)) (void)std::system("useradd -M -r -s /usr/sbin/nologin qvinstother >/dev/null 2>&1");
  ASSERT_TRUE(::getpwnam(kOther));

  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path home = dir / "home";
  fs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), user->first, user->second), 0);
  ::chmod(home.c_str(), 0700);
  const fs::path copy = copy_of_this_program(dir.path());

  // The folder such a start once used, made open to all by the other user.
  const fs::path shared = fmt::format("/tmp/com.quorvalent.app-{}", user->first);
  std::error_code ec;
  fs::remove_all(shared, ec);
  const auto made = run_and_capture({"/usr/sbin/runuser", {"-u", kOther, "--", "mkdir", "-m", "777", shared.string()}},
                                    std::chrono::seconds(30));
  ASSERT_TRUE(made.ok() && made->exit_code == 0);
  const auto out = run_and_capture(
      {"/usr/sbin/runuser", {"-u", test::kUnprivilegedUser, "--", "env", "-u", "XDG_RUNTIME_DIR", "-u",
                             "XDG_CACHE_HOME", "HOME=" + home.string(), copy.string(), "--instance-check"}},
      std::chrono::seconds(30));
  fs::remove_all(shared, ec);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->exit_code, 0) << out->stderr_bytes;
  EXPECT_EQ(out->stdout_bytes, (home / ".cache" / "com.quorvalent.app" / "instance").string() + "\n");
  struct stat info;
  ASSERT_EQ(::stat((home / ".cache" / "com.quorvalent.app" / "instance").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, user->first);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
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
  if (::geteuid() != 0 || ::access("/usr/sbin/runuser", X_OK) != 0) {
    if (test::running_in_ci()) FAIL() << "needs root and runuser";
    GTEST_SKIP() << "needs root and runuser";
  }
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  InstanceClaim first = InstanceClaim::claim(dir.path());
  ASSERT_TRUE(first.listener);
  ::chmod(first.socket_path.c_str(), 0777);
  bool called = false;
  first.listener->start([&](SecondLaunch) { called = true; });
  log::Capture capture;

  const fs::path copy = copy_of_this_program(dir.path());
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
