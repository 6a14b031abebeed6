// The agent's file tools on an account limited to SFTP (ForceCommand
// internal-sftp: the SFTP-only port of scripts/test-services). With no shell
// to act inside a folder it entered, they act only where no other user of
// the server can change a folder on the way; another account (qvlocal), free
// to rename names in a workspace that is writable by all, swaps a folder for
// a link to its own twin of it and watches its folders, and never gets a
// deletion, a listing, a read or a written file of the tools.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "edit_race.h"
#include "json/json.h"
#include "profiles/profile_store.h"
#include "sftp/save.h"
#include "sftp/listing.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "sshd_session.h"
#include "support/open_watcher.h"
#include "support/path_swapper.h"
#include "support/proc_files.h"
#include "support/mounted.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "support/unix_socket.h"
#include "support/unprivileged_user.h"
#include "text/uuid.h"
#include "tools_fixture.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSharedTail =
    "\" pode ser alterada por outros usuários do servidor. Sem um shell no servidor, a ferramenta só age em pastas que "
    "apenas a conta conectada e o root podem alterar.";

constexpr std::string_view kOutside = "A ferramenta tentou acessar um caminho fora do workspace SSH confiável.";

std::string shared_message(const fs::path& folder) { return "A pasta \"" + folder.string() + std::string(kSharedTail); }

class SftpOnlyTools : public ToolsFixture {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT_SFTP_ONLY");
    QV_REQUIRE_WATCHING_USER();
    ToolsFixture::SetUp();
    login_ = sshd_login();
    login_.port = static_cast<std::uint16_t>(std::stoi(std::getenv("QV_TEST_SSH_PORT_SFTP_ONLY")));
    co_user_ = *unprivileged_user();
    ProfileInput input;
    input.name = "Somente SFTP";
    input.kind = ProfileKind::Ssh;
    input.host = login_.host;
    input.port = login_.port;
    input.username = login_.user;
    profile_ = app_->state->get<ProfileStore>()->new_profile_record(input, false).id;
    register_sshd_sftp_session(*app_->state->get<SshSessionRegistry>(), login_, "s-sftp-only", profile_, "main");
    sftp_ = app_->state->get<SshSessionRegistry>()->sessions->read(
        [](const auto& entries) { return entries.at("s-sftp-only").sftp; });
    root_ = fs::path(login_.home) / ("qv-sftp-only-" + text::new_uuid_v4());
    twin_ = fs::path("/tmp") / ("qv-sftp-only-twin-" + text::new_uuid_v4());
  }
  void TearDown() override {
    stop_swapping();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
    if (!twin_.empty()) fs::remove_all(twin_, ignored);
    ToolsFixture::TearDown();
  }

  // The workspace with the given mode, holding the account's folder d (mode
  // 0700) with f.txt and g.txt.
  void make_workspace(mode_t mode) {
    fs::create_directories(root_ / "d");
    write_bytes(root_ / "d" / "f.txt", "inside");
    write_bytes(root_ / "d" / "g.txt", "g");
    give_to(root_, login_.user);
    ASSERT_EQ(::chmod((root_ / "d").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(root_.c_str(), mode), 0);
    remote_root_ = root_.string();
  }
  // The co-user's twin of d, open to all, with a link l to it in the
  // workspace, both the co-user's.
  void make_twin() {
    fs::create_directories(twin_ / "d" / "sub");
    write_bytes(twin_ / "d" / "f.txt", "outside");
    write_bytes(twin_ / "d" / "g.txt", "outside g");
    write_bytes(twin_ / "d" / "sub" / "h.txt", "outside h");
    fs::create_symlink(twin_ / "d", root_ / "l");
    for (const fs::path& path : {twin_, twin_ / "d", twin_ / "d" / "sub"}) ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    give_to_co_user(twin_);
    give_to_co_user(root_ / "l");
  }
  void give_to_co_user(const fs::path& path) {
    (void)::lchown(path.c_str(), co_user_.first, co_user_.second);
    if (fs::is_directory(fs::symlink_status(path))) {
      for (const auto& entry : fs::recursive_directory_iterator(path)) {
        (void)::lchown(entry.path().c_str(), co_user_.first, co_user_.second);
      }
    }
  }

  // The co-user exchanging `a` and `b` in a tight loop until stopped.
  void start_swapping(const fs::path& a, const fs::path& b) {
    swap_a_ = a;
    swap_b_ = b;
    ASSERT_TRUE(swapper_.start(a, b, co_user_));
  }
  void stop_swapping() {
    if (!swapper_.running()) return;
    EXPECT_TRUE(swapper_.stop()) << "the swapping process failed";
    // Each name back in its place.
    if (fs::is_symlink(swap_a_) && !fs::is_symlink(swap_b_)) {
      ASSERT_EQ(::renameat2(AT_FDCWD, swap_a_.c_str(), AT_FDCWD, swap_b_.c_str(), RENAME_EXCHANGE), 0);
    }
  }
  std::uint64_t swaps() const { return swapper_.swaps(); }

  // Every file under the folder with its bytes, and every folder.
  static std::map<std::string, std::string> tree_of(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string name = fs::relative(entry.path(), folder).string();
      out[name] = entry.is_directory() ? std::string("<folder>") : read_bytes(entry.path());
    }
    return out;
  }

  Json tool(const std::string& name, const fs::path& path, std::optional<std::string> content = std::nullopt) {
    Json arguments{{"profileId", profile_}, {"path", path.string()}};
    if (content) arguments["content"] = *content;
    return run(name, arguments);
  }

  SshdLogin login_;
  std::pair<uid_t, gid_t> co_user_;
  std::string profile_;
  std::shared_ptr<SftpClient> sftp_;
  fs::path root_;
  fs::path twin_;
  fs::path swap_a_;
  fs::path swap_b_;
  test::PathSwapper swapper_;
};

// Each tool, on a workspace laid out as the case says: refused, naming the
// first folder on the way that another user may change, with nothing
// changed; or done.
TEST_F(SftpOnlyTools, ActOnlyWhereNoOtherUserCanChangeAFolderOnTheWay) {
  struct Case {
    std::string name;
    mode_t workspace;
    mode_t folder;
    bool co_users_folder;  // d belongs to the co-user
    std::string refused;   // the folder named, relative to the workspace; "-": done
  };
  const std::vector<Case> cases{
      {"private", 0755, 0700, false, "-"},
      {"writable by all", 0777, 0700, false, "."},
      {"group-writable", 0775, 0700, false, "."},
      {"writable by all below", 0755, 0777, false, "d"},
      {"sticky, the account's folder", 01777, 0700, false, "-"},
      {"sticky, another's folder", 01777, 0755, true, "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_workspace(c.workspace);
    ASSERT_EQ(::chmod((root_ / "d").c_str(), c.folder), 0);
    if (c.co_users_folder) give_to_co_user(root_ / "d");
    const fs::path d = root_ / "d";
    if (c.refused == "-") {
      EXPECT_EQ(tool("remote_read_text", d / "f.txt")["content"], "inside");
      EXPECT_EQ(tool("remote_list", d)["total"], 2);
      EXPECT_EQ(tool("remote_write_text", d / "n.txt", "novo")["size"], 4);
      EXPECT_EQ(read_bytes(d / "n.txt"), "novo");
      EXPECT_EQ(tool("remote_write_text", d / "f.txt", "trocado")["size"], 7);
      EXPECT_EQ(read_bytes(d / "f.txt"), "trocado");
      EXPECT_EQ(tool("remote_delete_path", d / "g.txt")["deleted"], (d / "g.txt").string());
      EXPECT_FALSE(fs::exists(d / "g.txt"));
    } else {
      const std::map<std::string, std::string> before = tree_of(root_);
      const fs::path named = c.refused == "." ? root_ : root_ / c.refused;
      const std::vector<std::pair<std::string, AppError>> refusals{
          {"read", failure("remote_read_text", {{"profileId", profile_}, {"path", (d / "f.txt").string()}})},
          {"list", failure("remote_list", {{"profileId", profile_}, {"path", d.string()}})},
          {"write new", failure("remote_write_text",
                                {{"profileId", profile_}, {"path", (d / "n.txt").string()}, {"content", "x"}})},
          {"write", failure("remote_write_text",
                            {{"profileId", profile_}, {"path", (d / "f.txt").string()}, {"content", "x"}})},
          {"delete", failure("remote_delete_path", {{"profileId", profile_}, {"path", (d / "g.txt").string()}})},
          {"delete folder", failure("remote_delete_path", {{"profileId", profile_}, {"path", d.string()}})},
      };
      for (const auto& [what, error] : refusals) {
        EXPECT_EQ(error.kind, AppErrorKind::PermissionDenied) << what;
        EXPECT_EQ(error.message, shared_message(named)) << what;
      }
      EXPECT_EQ(tree_of(root_), before);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

// A deletion of a folder goes only as deep as the folders stay private: one
// inside that others may write to stops it there, named, with what went
// before it said and the rest back in place.
TEST_F(SftpOnlyTools, AFolderDeleteStopsAtAFolderOthersCanChange) {
  make_workspace(0755);
  fs::create_directories(root_ / "tree" / "open");
  write_bytes(root_ / "tree" / "open" / "x.txt", "x");
  give_to(root_, login_.user);
  ASSERT_EQ(::chmod((root_ / "tree" / "open").c_str(), 0777), 0);
  const AppError error = failure("remote_delete_path", {{"profileId", profile_}, {"path", (root_ / "tree").string()}});
  EXPECT_EQ(error.kind, AppErrorKind::PermissionDenied);
  EXPECT_TRUE(error.message.starts_with(shared_message(root_ / "tree" / "open"))) << error.message;
  EXPECT_EQ(read_bytes(root_ / "tree" / "open" / "x.txt"), "x");
}

// A folder on the way that does not exist answers as a missing path, never
// as an internal error.
TEST_F(SftpOnlyTools, AMissingFolderAnswersNotFound) {
  make_workspace(0755);
  const fs::path gone = root_ / "nada";
  struct Case {
    std::string tool;
    fs::path path;
    AppErrorKind kind;
  };
  const std::vector<Case> cases{
      {"remote_read_text", gone / "f.txt", AppErrorKind::NotFound},
      {"remote_list", gone, AppErrorKind::NotFound},
      {"remote_list", gone / "sub", AppErrorKind::NotFound},
      {"remote_write_text", gone / "n.txt", AppErrorKind::NotFound},
      {"remote_delete_path", gone / "x", AppErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    Json arguments{{"profileId", profile_}, {"path", c.path.string()}};
    if (c.tool == "remote_write_text") arguments["content"] = "x";
    const AppError error = failure(c.tool, arguments);
    EXPECT_EQ(error.kind, c.kind) << c.tool << " " << c.path << ": " << error.message;
    EXPECT_NE(error.message.find(c.path.string()), std::string::npos) << error.message;
  }
  EXPECT_FALSE(fs::exists(gone));
}

// The co-user swaps the account's folder d with a link to its own twin of
// it, in a tight loop, and watches the twin, opening whatever appears there:
// in a workspace writable by all every call is refused before it acts, so
// nothing of the twin is read, listed or removed, and no file of the
// account's appears there.
TEST_F(SftpOnlyTools, ACoUsersSwapsNeverLeadOutside) {
  make_workspace(0777);
  make_twin();
  open_for_watching(twin_ / "d");
  const std::map<std::string, std::string> twin_before = tree_of(twin_);
  fs::create_directories(twin_.string() + "-watcher");
  struct Scratch {
    fs::path path;
    ~Scratch() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } scratch{twin_.string() + "-watcher"};
  OpenWatcher watcher(kUnprivilegedUser, scratch.path, {twin_ / "d", twin_ / "d" / "sub"});
  ASSERT_EQ(watcher.error(), "");
  const fs::path d = root_ / "d";
  start_swapping(d, root_ / "l");
  std::map<std::string, int> answers;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int made = 0;
  for (; made < 40 && std::chrono::steady_clock::now() < deadline; ++made) {
    const std::vector<std::pair<std::string, Json>> calls{
        {"remote_read_text", {{"path", (d / "f.txt").string()}}},
        {"remote_list", {{"path", d.string()}}},
        {"remote_list", {{"path", (d / "sub").string()}}},
        {"remote_write_text", {{"path", (d / "f.txt").string()}, {"content", "agent " + std::to_string(made)}}},
        {"remote_write_text", {{"path", (d / ("n" + std::to_string(made))).string()}, {"content", "new"}}},
        {"remote_delete_path", {{"path", (d / "g.txt").string()}}},
        {"remote_delete_path", {{"path", (d / "sub").string()}}},
    };
    for (auto [name, arguments] : calls) {
      arguments["profileId"] = profile_;
      try {
        const Json value = run(name, arguments);
        ++answers[name + " answered"];
        ADD_FAILURE() << name << " acted in a workspace writable by all: " << value.dump();
      } catch (const AppError& error) {
        EXPECT_NE(error.kind, AppErrorKind::Internal) << name << ": " << error.message;
        // Refused for the workspace, or, when the path resolved through the
        // link a moment before, as leading outside.
        const bool refused = error.message == shared_message(root_) || error.message == kOutside;
        ++answers[refused ? std::string("refused") : error.message];
      }
    }
  }
  stop_swapping();
  const WatcherReport watched = watcher.finish();
  EXPECT_GT(swaps(), 0u);
  EXPECT_GE(made, 20);
  for (const auto& [answer, count] : answers) std::cout << count << " x " << answer << "\n";
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(tree_of(twin_), twin_before);
  EXPECT_EQ(watched.seen, 0);
  EXPECT_TRUE(watched.opened.empty());
  EXPECT_EQ(read_bytes(d / "f.txt"), "inside");
}

// The server's processes of the account that wait in open(2) for a FIFO's
// writer: children of this set's sshd alone.
int held_sftp_processes() {
  const char* services = std::getenv("QV_TEST_SERVICES_DIR");
  if (!services) return -1;
  const std::string listener = read_proc_file(fs::path(services) / "sshd" / "sshd_d.pid");
  const int top = std::atoi(listener.c_str());
  std::map<int, int> parent_of;
  std::vector<int> waiting;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    const std::string stat = read_proc_file(entry.path() / "stat");
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    parent_of[pid] = std::atoi(stat.c_str() + end + 4);
    if (read_proc_file(entry.path() / "wchan") == "wait_for_partner") waiting.push_back(pid);
  }
  int count = 0;
  for (int pid : waiting) {
    for (int at = pid; at > 1 && parent_of.contains(at); at = parent_of[at]) {
      if (at == top) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// The co-user swaps a file of the account with a FIFO of its own, again and
// again, while the agent reads the file: an open(2) of the FIFO would hold a
// server process (and with it a session of the connection) for good. None
// is held, and the user's own listing and the agent's answer at once.
TEST_F(SftpOnlyTools, AFifoSwappedInHoldsNothingOnTheServer) {
  override_wait("sftp.request", std::chrono::milliseconds(1500));
  make_workspace(0777);
  const fs::path file = root_ / "p.txt";
  const fs::path fifo = root_ / "fifo";
  write_bytes(file, "texto");
  give_to(file, login_.user);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  give_to_co_user(fifo);
  struct Release {
    std::vector<fs::path> names;
    ~Release() {
      // Frees a server left waiting in its open(2), so a failure stays in its test.
      for (const fs::path& name : names) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  } release{{fifo, file}};
  const int held_before = held_sftp_processes();
  start_swapping(file, fifo);
  for (int episode = 0; episode < 20; ++episode) {
    try {
      (void)tool("remote_read_text", file);
    } catch (const AppError& error) {
      EXPECT_NE(error.kind, AppErrorKind::Internal) << error.message;
    }
  }
  stop_swapping();
  EXPECT_GT(swaps(), 0u);
  EXPECT_LE(held_sftp_processes(), held_before + 1);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sftp_read_dir(*sftp_, root_.string()).size(), 3u);
  const AppError listing = failure("remote_list", {{"profileId", profile_}, {"path", root_.string()}});
  EXPECT_EQ(listing.message, shared_message(root_));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// A replacement carries the permission bits over only from a file of the
// account's own, never its set-id bits; a file another user made there is
// replaced by one in the mode the account gives a new file.
TEST_F(SftpOnlyTools, AReplacementKeepsOnlyTheAccountsOwnModes) {
  make_workspace(0755);
  const fs::path d = root_ / "d";
  EXPECT_EQ(tool("remote_write_text", d / "new.txt", "n")["size"], 1);
  const auto fresh = static_cast<mode_t>(fs::status(d / "new.txt").permissions()) & 07777;
  struct Case {
    std::string name;
    mode_t mode;
    bool theirs;
    mode_t written;  // 0: the mode of a new file
  };
  const std::vector<Case> cases{
      {"mine-640", 0640, false, 0640},
      {"mine-4755", 04755, false, 0755},
      {"mine-6750", 06750, false, 0750},
      {"theirs-666", 0666, true, 0},
  };
  for (const Case& c : cases) {
    const fs::path path = d / c.name;
    write_bytes(path, "before");
    if (c.theirs) {
      give_to_co_user(path);
    } else {
      give_to(path, login_.user);
    }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    tool("remote_write_text", path, "the user's");
    struct stat written {};
    ASSERT_EQ(::lstat(path.c_str(), &written), 0) << c.name;
    EXPECT_EQ(read_bytes(path), "the user's") << c.name;
    EXPECT_EQ(written.st_uid, ::getpwnam(login_.user.c_str())->pw_uid) << c.name;
    EXPECT_EQ(written.st_mode & 07777, c.written ? c.written : fresh) << c.name;
  }
}

// A second process of the account edits the file in place while the
// agent's write of it is on its way (on this route only the account and
// root may change these folders): no edit is ever lost under a write that
// answered success, those that put the file's times back included.
TEST_F(SftpOnlyTools, ConcurrentEditsAreNeverLost) {
  make_workspace(0755);
  const fs::path target = root_ / "d" / "edited.txt";
  write_bytes(target, "");
  give_to(target, login_.user);
  const passwd* account = ::getpwnam(login_.user.c_str());
  ASSERT_NE(account, nullptr);
  const EditRaceTally tally = race_edits(
      *app_->state->get<RemoteSaveLocks>(), target, 300, {account->pw_uid, account->pw_gid}, true,
      [&](const std::string& bytes) { write_bytes(target, bytes); },
      [&](const std::string& content) { tool("remote_write_text", target, content); }, "the account");
  std::cout << "conflicts " << tally.conflicts << ", edits after the rename " << tally.after << ", lost "
            << tally.lost << " (a write takes " << tally.write_takes.count() << " us)\n";
  EXPECT_EQ(tally.lost, 0);
  EXPECT_GT(tally.conflicts, 0);
  EXPECT_GT(tally.after, 0);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_ / "d")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"edited.txt", "f.txt", "g.txt"}));
}

// The account is who the server says, whatever folder the session starts
// in: under a start folder of root's (as ChrootDirectory or internal-sftp
// -d give), the account's own private workspace works; under one of
// another user's, that user's folders are not taken for the account's.
TEST_F(SftpOnlyTools, TheAccountIsWhoTheServerSays) {
  QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT_SFTP_START_ROOT");
  QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT_SFTP_START_OTHER");
  const fs::path other_start = std::getenv("QV_TEST_SSH_SFTP_START_OTHER");
  // The other user's start folder, with a folder of its own in it, made
  // here and given back to root at the end.
  struct Lent {
    fs::path path;
    ~Lent() {
      std::error_code ignored;
      fs::remove_all(path / "pub", ignored);
      (void)::chown(path.c_str(), 0, 0);
    }
  } lent{other_start};
  fs::create_directories(other_start / "pub");
  write_bytes(other_start / "pub" / "theirs.txt", "the co-user's");
  give_to_co_user(other_start);
  make_workspace(0700);
  const fs::path d = root_ / "d";
  const struct Start {
    const char* label;
    const char* port;
  } starts[] = {{"a start folder of root's", "QV_TEST_SSH_PORT_SFTP_START_ROOT"},
                {"a start folder of another user's", "QV_TEST_SSH_PORT_SFTP_START_OTHER"}};
  for (const Start& start : starts) {
    SCOPED_TRACE(start.label);
    SshdLogin login = login_;
    login.port = static_cast<std::uint16_t>(std::stoi(std::getenv(start.port)));
    ProfileInput input;
    input.name = start.label;
    input.kind = ProfileKind::Ssh;
    input.host = login.host;
    input.port = login.port;
    input.username = login.user;
    const std::string profile = app_->state->get<ProfileStore>()->new_profile_record(input, false).id;
    const std::string window = std::string("w-") + start.port;
    register_sshd_sftp_session(*app_->state->get<SshSessionRegistry>(), login, "s-" + window, profile, window);
    const auto call = [&](const std::string& name, const fs::path& path, const fs::path& root,
                          std::optional<std::string> content = std::nullopt) {
      Json arguments{{"profileId", profile}, {"path", path.string()}, {"_workspaceRoot", root.string()}};
      if (content) arguments["content"] = *content;
      return run(name, arguments, window);
    };
    EXPECT_EQ(call("remote_list", d, root_)["total"], 2);
    EXPECT_EQ(call("remote_read_text", d / "f.txt", root_)["content"], "inside");
    EXPECT_EQ(call("remote_write_text", d / "f.txt", root_, "trocado")["size"], 7);
    EXPECT_EQ(read_bytes(d / "f.txt"), "trocado");
    EXPECT_EQ(call("remote_delete_path", d / "g.txt", root_)["deleted"], (d / "g.txt").string());
    EXPECT_FALSE(fs::exists(d / "g.txt"));
    write_bytes(d / "g.txt", "g");
    write_bytes(d / "f.txt", "inside");
    give_to(d, login_.user);
    if (std::string_view(start.port).ends_with("OTHER")) {
      // The other user's folder is no folder of the account's.
      for (const char* name : {"remote_list", "remote_read_text"}) {
        const fs::path path = std::string_view(name) == "remote_list" ? other_start / "pub" : other_start / "pub" / "theirs.txt";
        try {
          call(name, path, other_start / "pub");
          ADD_FAILURE() << name << " acted in the other user's folder";
        } catch (const AppError& error) {
          EXPECT_EQ(error.kind, AppErrorKind::PermissionDenied) << name;
          EXPECT_EQ(error.message, shared_message(other_start)) << name;
        }
      }
    }
  }
}

// A deletion of a folder that is a mount point, or holds one (a tmpfs, or a
// bind mount of another folder of the account's), never reaches the files
// mounted there; one on another file system is refused naming it.
TEST_F(SftpOnlyTools, ADeletionNeverLeavesItsFileSystem) {
  make_workspace(0755);
  const passwd* account = ::getpwnam(login_.user.c_str());
  ASSERT_NE(account, nullptr);
  const TempDir outside;
  write_bytes(outside / "o.txt", "outside");
  give_to(outside.path(), login_.user);
  for (const char* folder : {"t/m", "u/b"}) fs::create_directories(root_ / folder);
  write_bytes(root_ / "t" / "a.txt", "a");
  give_to(root_, login_.user);
  const Mounted tmpfs = Mounted::tmpfs(
      root_ / "t" / "m", fmt::format("size=1m,mode=0755,uid={},gid={}", account->pw_uid, account->pw_gid));
  ASSERT_TRUE(tmpfs.done()) << std::strerror(errno);
  write_bytes(root_ / "t" / "m" / "k.txt", "mounted");
  give_to(root_ / "t" / "m", login_.user);
  const Mounted bound = Mounted::bind(outside.path(), root_ / "u" / "b");
  ASSERT_TRUE(bound.done()) << std::strerror(errno);
  const std::string mount_tail =
      "\" é um ponto de montagem: a exclusão não sai do sistema de arquivos da pasta que exclui.";
  for (const fs::path& path : {root_ / "t", root_ / "t" / "m"}) {
    const AppError error = failure("remote_delete_path", {{"profileId", profile_}, {"path", path.string()}});
    EXPECT_EQ(error.kind, AppErrorKind::Validation) << path;
    EXPECT_TRUE(error.message.starts_with("\"" + (root_ / "t" / "m").string() + mount_tail)) << error.message;
    EXPECT_EQ(read_bytes(root_ / "t" / "m" / "k.txt"), "mounted") << path;
    EXPECT_TRUE(fs::is_directory(root_ / "t")) << path;
  }
  // The system refuses to move a mount point, which every folder of a
  // deletion is first: the bound folder's files stay.
  for (const fs::path& path : {root_ / "u", root_ / "u" / "b"}) {
    const AppError error = failure("remote_delete_path", {{"profileId", profile_}, {"path", path.string()}});
    EXPECT_NE(error.kind, AppErrorKind::Internal) << path << ": " << error.message;
    EXPECT_EQ(read_bytes(outside / "o.txt"), "outside") << path;
    EXPECT_TRUE(fs::is_directory(root_ / "u" / "b")) << path;
  }
}

// Names, kinds of files and system files on this route as on the other: a
// backslash is a character of a name; a FIFO, a socket and a device answer
// that they are no ordinary file; files of /proc and /sys are read as they
// are; a name whose bytes are not UTF-8 is listed with a notice.
TEST_F(SftpOnlyTools, NamesKindsAndSystemFilesAnswerAsTheyAre) {
  make_workspace(0755);
  const fs::path d = root_ / "d";
  for (const fs::path& path : {d / "a\\b.txt", d / "\\"}) {
    EXPECT_EQ(tool("remote_write_text", path, "novo")["size"], 4) << path;
    EXPECT_EQ(tool("remote_write_text", path, "de novo")["size"], 7) << path;
    EXPECT_EQ(tool("remote_read_text", path)["content"], "de novo") << path;
    const Json listed = tool("remote_list", d);
    std::set<std::string> names;
    for (const Json& entry : listed["entries"]) names.insert(entry["name"].get<std::string>());
    EXPECT_TRUE(names.contains(path.filename().string())) << path << ": " << listed.dump();
    EXPECT_EQ(tool("remote_delete_path", path)["deleted"], path.string());
    EXPECT_FALSE(fs::exists(path)) << path;
  }

  const std::string special =
      "Isso não é um arquivo comum: FIFOs, sockets e dispositivos não são lidos nem gravados.";
  ASSERT_EQ(::mkfifo((d / "fila").c_str(), 0600), 0);
  ASSERT_EQ(::mknod((d / "nulo").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  const BoundUnixSocket socket_file(d / "tomada");
  ASSERT_TRUE(socket_file.bound());
  give_to(d, login_.user);
  for (const char* name : {"fila", "nulo", "tomada"}) {
    EXPECT_EQ(failure("remote_read_text", {{"profileId", profile_}, {"path", (d / name).string()}}).message, special)
        << name;
    EXPECT_EQ(failure("remote_write_text", {{"profileId", profile_}, {"path", (d / name).string()}, {"content", "x"}})
                  .message,
              special)
        << name;
  }

  int system_files = 0;
  for (const fs::path file : {"/proc/sys/kernel/ostype", "/sys/devices/system/cpu/online"}) {
    if (!fs::exists(file)) continue;
    remote_root_ = file.parent_path().string();
    EXPECT_EQ(tool("remote_read_text", file)["content"], read_bytes(file)) << file;
    ++system_files;
  }
  EXPECT_GE(system_files, 1);
  remote_root_ = root_.string();

  write_bytes(d / "caf\xE9.txt", "latin-1");
  give_to(d, login_.user);
  const Json listed = tool("remote_list", d);
  EXPECT_EQ(listed["notice"],
            "1 nome desta pasta tem bytes que não são UTF-8, mostrados como \"\xEF\xBF\xBD\": as ferramentas de "
            "arquivo não o alcançam por esse nome.");
}

}  // namespace
}  // namespace qv::test
