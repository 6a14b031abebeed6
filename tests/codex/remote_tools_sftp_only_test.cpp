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
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "profiles/profile_store.h"
#include "sftp/listing.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "sshd_session.h"
#include "support/open_watcher.h"
#include "support/path_swapper.h"
#include "support/proc_files.h"
#include "support/services.h"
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
      {"remote_list", gone, AppErrorKind::RemoteDirNotFound},
      {"remote_list", gone / "sub", AppErrorKind::RemoteDirNotFound},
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

}  // namespace
}  // namespace qv::test
