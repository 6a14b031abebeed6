// Starts of the application and of the headless tool as a local user, each
// with a runtime folder of its own (so that only the data folder's lock can
// turn a second one away), beside what another local user put in their way:
// one start runs whatever the lock file was, and a data or cache folder that
// is not the user's own ends the start before anything of the user's is
// written there.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/single_instance.h"
#include "json/parse.h"
#include "runtime/process.h"
#include "support/file_modes.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "support/unprivileged_user.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRunuserPath = "/usr/sbin/runuser";
constexpr const char* kGuardOtherUser = "qvinstother";
constexpr const char* kInUse = "outra instância do Quorvalent já usa a pasta de dados";

struct Account {
  uid_t uid;
  gid_t gid;
};

struct Starts {
  int running = -1;
  std::vector<int> exits;
  std::vector<std::string> errors;
  std::string raw;
};

// Everything under `root` as lstat sees it (names, kinds, owners, modes,
// sizes), one line an entry, to tell that a folder was left as it was.
std::set<std::string> snapshot(const fs::path& root) {
  std::set<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    lines.insert(fmt::format("{} {:o} {} {}", it->path().string(), info.st_mode, info.st_uid,
                             S_ISREG(info.st_mode) ? info.st_size : 0));
  }
  return lines;
}

// The entries one snapshot has and the other has not, for a failure's message.
std::string difference(const std::set<std::string>& before, const std::set<std::string>& after) {
  std::string out;
  for (const std::string& line : before) {
    if (!after.count(line)) out += "- " + line + "\n";
  }
  for (const std::string& line : after) {
    if (!before.count(line) && out.size() < 4000) out += "+ " + line + "\n";
  }
  return out;
}

class DataFolderGuard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || ::access(kRunuserPath, X_OK) != 0) return;
    // The programs and the launcher where the user can run them: the build
    // and source folders may be closed to other users.
    programs_ = new test::TempDir();
    ::chmod(programs_->path().c_str(), 0755);
    for (const char* program : {QV_APP_BINARY, QV_HEADLESS_BINARY, QV_SIMULTANEOUS_STARTS}) {
      const fs::path copy = programs_->path() / fs::path(program).filename();
      fs::copy_file(program, copy);
      ::chmod(copy.c_str(), 0755);
    }
  }
  static void TearDownTestSuite() {
    delete programs_;
    programs_ = nullptr;
  }

  void SetUp() override {
    if (!programs_) {
      if (test::running_in_ci()) FAIL() << "needs root and runuser";
      GTEST_SKIP() << "needs root and runuser";
    }
    const auto user = test::unprivileged_user();
    ASSERT_TRUE(user) << "no user " << test::kUnprivilegedUser;
    user_ = {user->first, user->second};
    if (!::getpwnam(kGuardOtherUser)) (void)std::system("useradd -M -r -s /usr/sbin/nologin qvinstother >/dev/null 2>&1");
    const struct passwd* other = ::getpwnam(kGuardOtherUser);
    ASSERT_TRUE(other) << "no user " << kGuardOtherUser;
    other_ = {other->pw_uid, other->pw_gid};

    ::chmod(dir_.path().c_str(), 0755);
    home_ = dir_ / "home";
    make_folder(home_, user_, 0700);
    make_folder(home_ / "data", user_, 0755);
    notes_ = home_ / "notes.txt";
    make_file(notes_, "minhas notas", user_, 0600);
  }

  static fs::path program(const char* name) { return programs_->path() / fs::path(name).filename(); }

  void make_folder(const fs::path& path, const Account& owner, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner.uid, owner.gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  void make_file(const fs::path& path, std::string_view content, const Account& owner, mode_t mode) {
    test::write_file(path, content);
    ASSERT_EQ(::chown(path.c_str(), owner.uid, owner.gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  void make_link(const fs::path& target, const fs::path& link, const Account& owner) {
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), owner.uid, owner.gid), 0) << link;
  }

  // Runs a command of the system's as the user, as the user would (a copy, a
  // change of modes).
  void as_user(const std::vector<std::string>& command) {
    std::vector<std::string> args{"-u", test::kUnprivilegedUser, "--"};
    args.insert(args.end(), command.begin(), command.end());
    const auto ran = run_and_capture({kRunuserPath, args}, 60s);
    ASSERT_TRUE(ran.ok() && ran->exit_code == 0) << fmt::format("{}", fmt::join(command, " "))
                                                 << (ran.ok() ? ": " + ran->stderr_bytes : std::string());
  }

  // `count` starts of `command` at the same instant, as the user, with the
  // user's folders under its home unless `env` says otherwise; a start runs
  // once `ready` shows on its output (after `request` went to its input).
  Starts start(std::size_t count, const std::vector<std::string>& command, std::map<std::string, std::string> env,
               const std::string& ready, const std::optional<std::string>& request = std::nullopt) {
    env.emplace("HOME", home_.string());
    env.emplace("PATH", "/usr/local/bin:/usr/bin:/bin");
    env.emplace("XDG_DATA_HOME", (home_ / "data").string());
    env.emplace("XDG_CACHE_HOME", (home_ / "cache").string());
    env.emplace("XDG_CONFIG_HOME", (home_ / "config").string());
    std::vector<std::string> args{"-u", test::kUnprivilegedUser, "--", "/usr/bin/env", "-i"};
    for (const auto& [name, value] : env) args.push_back(name + "=" + value);
    args.insert(args.end(), {"/usr/bin/python3", program(QV_SIMULTANEOUS_STARTS).string(), "--ready", ready});
    if (request) args.insert(args.end(), {"--request", *request});
    for (std::size_t i = 0; i < count; ++i) {
      const fs::path runtime = home_ / fmt::format("run-{}", ++runtimes_);
      make_folder(runtime, user_, 0700);
      args.insert(args.end(), {"--runtime", runtime.string()});
    }
    args.emplace_back("--");
    args.insert(args.end(), command.begin(), command.end());
    Starts out;
    const auto ran = run_and_capture({kRunuserPath, args}, 180s);
    if (!ran.ok()) return out;
    out.raw = ran->stdout_bytes + ran->stderr_bytes;
    try {
      const Json report = json::parse(ran->stdout_bytes);
      out.running = report["running"].get<int>();
      for (const Json& exit : report["exits"]) out.exits.push_back(exit.get<int>());
      for (const Json& text : report["stderr"]) out.errors.push_back(text.get<std::string>());
    } catch (const std::exception&) {
    }
    return out;
  }

  std::vector<std::string> headless(const fs::path& data) const {
    return {program(QV_HEADLESS_BINARY).string(), "--data-dir", data.string()};
  }
  Starts start_headless(std::size_t count, const fs::path& data) {
    return start(count, headless(data), {}, "\"id\":1", R"({"id":1,"command":"app_runtime_info","args":{}})");
  }
  Starts start_application(std::size_t count, std::map<std::string, std::string> env = {}) {
    return start(count, {program(QV_APP_BINARY).string()}, std::move(env), "janela pronta window_label=main");
  }

  // One of the starts ran, the other was turned away as the data folder's
  // lock turns a second start away.
  static void expect_one_ran(const Starts& starts) {
    EXPECT_EQ(starts.running, 1) << starts.raw;
    std::size_t turned_away = 0;
    for (std::size_t i = 0; i < starts.exits.size(); ++i) {
      if (starts.exits[i] == 1 && starts.errors[i].find(kInUse) != std::string::npos) ++turned_away;
    }
    EXPECT_EQ(turned_away, starts.exits.size() - 1) << starts.raw;
  }

  // `path` is now the user's alone: a regular 0600 file of its own, with no
  // other name when `one_name` (the lock file; the guard keeps the other
  // names it had, as a backup's).
  void expect_private_file(const fs::path& path, bool one_name) const {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, user_.uid);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    if (one_name) EXPECT_EQ(info.st_nlink, 1u);
  }
  void expect_private_lock(const fs::path& data) const { expect_private_file(data / kDataLockFileName, true); }

  test::TempDir dir_;
  fs::path home_;
  fs::path notes_;
  Account user_{};
  Account other_{};
  int runtimes_ = 0;
  static inline test::TempDir* programs_ = nullptr;
};

// Two headless tools (and two applications) started at the same instant on
// one data folder, round after round, whatever was at the lock file's name:
// exactly one runs each time, the lock file becomes a private file of the
// user's, and nothing a link or a second name led to is written.
TEST_F(DataFolderGuard, TwoSimultaneousStartsLeaveOneRunningWhateverTheLockFileWas) {
  const fs::path data = home_ / "data" / "com.quorvalent.app";
  const fs::path second_name = home_ / "second-name";
  const struct {
    const char* form;
    int rounds;
    bool application;
    std::function<void()> make;
  } cases[] = {
      {"absent", 20, false, [] {}},
      {"the user's own 0644 file", 20, false, [&] { make_file(data / kDataLockFileName, "", user_, 0644); }},
      {"a second name of a file of the user's", 20, false,
       [&] {
         make_file(second_name, "outro nome", user_, 0600);
         fs::create_hard_link(second_name, data / kDataLockFileName);
       }},
      {"a link to a file of the user's", 20, false, [&] { make_link(notes_, data / kDataLockFileName, user_); }},
      {"the other user's 0644 file", 5, false, [&] { make_file(data / kDataLockFileName, "", other_, 0644); }},
      {"a FIFO of root's", 5, false, [&] { ASSERT_EQ(::mkfifo((data / kDataLockFileName).c_str(), 0644), 0); }},
      {"the other user's 0644 file, two applications", 1, true,
       [&] { make_file(data / kDataLockFileName, "", other_, 0644); }},
      {"a FIFO of root's, two applications", 1, true, [&] { ASSERT_EQ(::mkfifo((data / kDataLockFileName).c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", c.form, round + 1));
      make_folder(data, user_, 0700);
      std::error_code ec;
      fs::remove(data / kDataLockFileName, ec);
      fs::remove(second_name, ec);
      c.make();
      const Starts starts = c.application ? start_application(2) : start_headless(2, data);
      expect_one_ran(starts);
      expect_private_lock(data);
      EXPECT_EQ(test::read_file(notes_), "minhas notas");
      if (fs::exists(second_name)) {
        EXPECT_EQ(test::read_file(second_name), "outro nome");
        EXPECT_EQ(fs::hard_link_count(second_name), 1u);
      }
      if (HasFailure()) return;
    }
  }
}

// A data or cache folder that another local user made first in a shared
// (1777) home, a link there to a folder of the user's that the other user
// made, or a link of the user's that leads to the other user's folder, that
// stands where anyone could replace it, or that passes through a link the
// other user made, ends the start with a message naming it: the other user's
// folder is left as it was (no log, no lock file, no icon written through its
// link, no browser profile of the user's in it), and so is the folder the
// link led to.
TEST_F(DataFolderGuard, AnotherUsersDataOrCacheFolderEndsTheStart) {
  const fs::path shared = dir_ / "shared";
  const fs::path documents = home_ / "Documents";
  const struct {
    const char* name;
    bool application;
    const char* variable;
    std::function<void(const fs::path& folder)> make;
    const char* message;
  } cases[] = {
      {"the other user's data folder, holding a lock file of its own", true, "XDG_DATA_HOME",
       [&](const fs::path& folder) {
         make_folder(folder, other_, 0777);
         make_file(folder / kDataLockFileName, "", other_, 0644);
       },
       "não pertence a este usuário"},
      {"the other user's data folder, to the headless tool", false, "XDG_DATA_HOME",
       [&](const fs::path& folder) { make_folder(folder, other_, 0777); }, "não pertence a este usuário"},
      {"a link to a folder of the user's as the data folder", true, "XDG_DATA_HOME",
       [&](const fs::path& folder) { make_link(documents, folder, other_); }, "é um link simbólico"},
      {"the other user's cache folder, its icon a link to the user's notes and a browser profile of its own", true,
       "XDG_CACHE_HOME",
       [&](const fs::path& folder) {
         make_folder(folder, other_, 0777);
         make_link(notes_, folder / "tray-icon.png", other_);
         make_folder(folder / "chromium-profile", other_, 0777);
         make_file(folder / "chromium-profile" / "Local State", "{}", other_, 0666);
       },
       "não pertence a este usuário"},
      {"a link to a folder of the user's as the cache folder", true, "XDG_CACHE_HOME",
       [&](const fs::path& folder) { make_link(documents, folder, other_); }, "é um link simbólico"},
      {"the user's link to the other user's folder as the data folder", true, "XDG_DATA_HOME",
       [&](const fs::path& folder) {
         make_folder(documents / "theirs", other_, 0777);
         make_link(documents / "theirs", folder, user_);
       },
       "que não pertence a este usuário"},
      {"the user's link as the cache folder in a folder open to all, where the other user could replace it", true,
       "XDG_CACHE_HOME",
       [&](const fs::path& folder) {
         ::chmod(shared.c_str(), 0777);
         make_link(documents, folder, user_);
       },
       "que outros usuários podem alterar"},
      {"the user's link as the data folder, through the other user's link", false, "XDG_DATA_HOME",
       [&](const fs::path& folder) {
         make_link(documents, shared / "hop", other_);
         make_link(shared / "hop", folder, user_);
       },
       "que outros usuários podem alterar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(shared, ec);
    make_folder(shared, Account{0, 0}, 01777);
    make_folder(documents, user_, 0700);
    const fs::path folder = shared / "com.quorvalent.app";
    c.make(folder);
    std::set<std::string> before = snapshot(shared);
    before.merge(snapshot(documents));

    const Starts starts = c.application ? start_application(1, {{c.variable, shared.string()}})
                                        : start_headless(1, folder);
    EXPECT_EQ(starts.running, 0) << starts.raw;
    ASSERT_EQ(starts.exits.size(), 1u) << starts.raw;
    EXPECT_EQ(starts.exits[0], 1) << starts.raw;
    EXPECT_NE(starts.errors[0].find(folder.string()), std::string::npos) << starts.errors[0];
    EXPECT_NE(starts.errors[0].find(c.message), std::string::npos) << starts.errors[0];
    std::set<std::string> after = snapshot(shared);
    after.merge(snapshot(documents));
    EXPECT_EQ(after, before) << difference(before, after);
    EXPECT_EQ(test::read_file(notes_), "minhas notas");
  }
}

// A data folder restored from a backup or moved (its modes opened by `chmod
// -R go+r`, or copied as hard links by `cp -al`, which gives every file a
// second name) after starts had made its lock file and the guard: two
// headless tools started at once leave one running, and the application
// starts; the lock file and the guard end the user's alone, and the backup
// keeps its files.
TEST_F(DataFolderGuard, ARestoredDataFolderStarts) {
  const fs::path data = home_ / "data" / "com.quorvalent.app";
  const fs::path restored_home = home_ / "restored";
  const fs::path restored = restored_home / "com.quorvalent.app";
  const struct {
    const char* name;
    std::function<void()> restore;
    bool application;
  } cases[] = {
      {"chmod -R go+r", [&] {
         as_user({"/bin/cp", "-a", data.string(), restored.string()});
         as_user({"/bin/chmod", "-R", "go+r", restored.string()});
       }, false},
      {"cp -al", [&] { as_user({"/bin/cp", "-al", data.string(), restored.string()}); }, false},
      {"cp -al, then chmod -R go+r", [&] {
         as_user({"/bin/cp", "-al", data.string(), restored.string()});
         as_user({"/bin/chmod", "-R", "go+r", restored.string()});
       }, false},
      {"a guard without any access", [&] {
         as_user({"/bin/cp", "-a", data.string(), restored.string()});
         as_user({"/bin/chmod", "0000", (restored / kDataLockGuardName).string()});
         as_user({"/bin/chmod", "0644", (restored / kDataLockFileName).string()});
       }, false},
      {"cp -al, then chmod -R go+r, the application", [&] {
         as_user({"/bin/cp", "-al", data.string(), restored.string()});
         as_user({"/bin/chmod", "-R", "go+r", restored.string()});
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(data, ec);
    fs::remove_all(restored_home, ec);
    make_folder(restored_home, user_, 0755);
    // A start that replaced a lock file open to others made the guard.
    make_folder(data, user_, 0700);
    make_file(data / kDataLockFileName, "", user_, 0644);
    expect_one_ran(start_headless(1, data));
    ASSERT_TRUE(fs::is_regular_file(data / kDataLockGuardName));
    c.restore();
    if (HasFailure()) return;

    const Starts starts = c.application ? start_application(1, {{"XDG_DATA_HOME", restored_home.string()}})
                                        : start_headless(2, restored);
    expect_one_ran(starts);
    expect_private_lock(restored);
    expect_private_file(restored / kDataLockGuardName, false);
    EXPECT_EQ(test::mode_of(restored), 0700u);
    EXPECT_TRUE(fs::is_regular_file(data / kDataLockGuardName)) << "the backup lost its guard";
    if (HasFailure()) return;
  }
}

// The user's own data or cache folder that is a link the user made (GNU stow
// folding the data folder into a dotfiles folder with a relative link, a
// cache folder moved to another disk): the application and the headless tool
// start, and what they write lands in the folder the link leads to, made the
// user's alone; the link stays a link.
TEST_F(DataFolderGuard, TheUsersLinkedDataOrCacheFolderStarts) {
  const fs::path share = home_ / ".local" / "share";
  const fs::path stowed = home_ / "dotfiles" / "quorvalent" / ".local" / "share" / "com.quorvalent.app";
  const fs::path disk = dir_ / "disk";
  const fs::path moved_cache = disk / "qv-cache";
  const struct {
    const char* name;
    std::function<void()> make;
    bool application;
    const char* variable;
    fs::path folder;
    fs::path real;
    const char* written;
  } cases[] = {
      {"a stow-folded data folder, the application", [&] {
         make_folder(stowed, user_, 0755);
         make_link("../../dotfiles/quorvalent/.local/share/com.quorvalent.app", share / "com.quorvalent.app", user_);
       }, true, "XDG_DATA_HOME", share / "com.quorvalent.app", stowed, "logs/Quorvalent.log"},
      {"a stow-folded data folder, the headless tool", [&] {
         make_folder(stowed, user_, 0755);
         make_link("../../dotfiles/quorvalent/.local/share/com.quorvalent.app", share / "com.quorvalent.app", user_);
       }, false, nullptr, share / "com.quorvalent.app", stowed, kDataLockFileName},
      {"a cache folder moved to another disk, the application", [&] {
         make_folder(moved_cache, user_, 0755);
         make_link(moved_cache, home_ / "cache" / "com.quorvalent.app", user_);
       }, true, "XDG_CACHE_HOME", home_ / "cache" / "com.quorvalent.app", moved_cache, "chromium-profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    for (const fs::path& path : {home_ / ".local", home_ / "dotfiles", home_ / "cache", disk}) fs::remove_all(path, ec);
    make_folder(share, user_, 0755);
    make_folder(home_ / "cache", user_, 0755);
    make_folder(disk, Account{0, 0}, 0755);
    c.make();

    const Starts starts = c.application
                              ? start_application(1, {{c.variable, c.folder.parent_path().string()}})
                              : start_headless(1, c.folder);
    expect_one_ran(starts);
    EXPECT_TRUE(fs::is_symlink(c.folder));
    EXPECT_TRUE(fs::exists(c.real / c.written)) << "nothing was written where the link leads";
    EXPECT_EQ(test::mode_of(c.real), 0700u);
  }
}

}  // namespace
}  // namespace qv
