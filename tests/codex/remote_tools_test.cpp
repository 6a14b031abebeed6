// The remote file tools and the command tool against the sshd of
// scripts/test-services: listings cut at 300 entries, text reads in UTF-8
// and UTF-16, the checked write that never empties a file and cleans up a
// file it created, deletions, and commands bounded in output and time and
// stopped on the server when given up.
#include "remote_files/agent_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "json/json.h"
#include "place/ssh_root_shell.h"
#include "profiles/profile_store.h"
#include "remote_files/agent_checks.h"
#include "runtime/keyed_locks.h"
#include "sftp/listing.h"
#include "sftp/remote_values.h"
#include "sftp/save.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "ssh_exec/ssh_exec.h"
#include "sshd_session.h"
#include "support/path_swapper.h"
#include "support/child_shared.h"
#include "support/mounted.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "support/unix_socket.h"
#include "support/unprivileged_user.h"
#include "text/uuid.h"
#include "edit_race.h"
#include "tools_fixture.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSpecialFile =
    "Isso não é um arquivo comum: FIFOs, sockets e dispositivos não são lidos nem gravados.";

class RemoteTools : public ToolsFixture {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
    ToolsFixture::SetUp();
    login_ = sshd_login();
    root_ = fs::path(login_.home) / ("qv-tools-" + text::new_uuid_v4());
    fs::create_directories(root_);
    give_to(root_, login_.user);
    remote_root_ = root_.string();
    profile_ = add_ssh_profile("Servidor");
    register_session("s-main", profile_, "main");
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
    ToolsFixture::TearDown();
  }

  std::string add_ssh_profile(const std::string& name) {
    ProfileInput input;
    input.name = name;
    input.kind = ProfileKind::Ssh;
    input.host = login_.host;
    input.port = login_.port;
    input.username = login_.user;
    return app_->state->get<ProfileStore>()->new_profile_record(input, false).id;
  }

  void register_session(const std::string& session_id, const std::string& profile_id, const std::string& window) {
    register_session(session_id, profile_id, window, login_);
  }
  void register_session(const std::string& session_id, const std::string& profile_id, const std::string& window,
                        const SshdLogin& login) {
    auto client = sshd_connection(login);
    SftpStartResult sftp = open_sftp_subsystem(*client, std::nullopt, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    app_->state->get<SshSessionRegistry>()->sessions->write([&](auto& entries) {
      SshSessionEntry entry;
      entry.owner_window = window;
      entry.profile_id = profile_id;
      entry.client = client;
      entry.sftp = sftp.client;
      entry.initial_path = sftp.initial_path;
      entries.insert_or_assign(session_id, std::move(entry));
      return 0;
    });
  }

  // A file the SSH user owns.
  fs::path file(const std::string& name, std::string_view bytes) {
    const fs::path path = root_ / name;
    write_bytes(path, bytes);
    give_to(path, login_.user);
    return path;
  }

  AgentRemoteSources sources() {
    return {handles().get<ProfileStore>(), handles().get<SshSessionRegistry>(), handles().get<RemoteSaveLocks>(),
            handles().get<SshRootShellSpares>()};
  }
  // The call as the dispatcher makes it: the checks against the
  // conversation (its window, its connection, its trusted root), then the
  // tool on the arguments they rewrote.
  Json agent_call(const std::string& name, Json arguments, const std::string& window = "main") {
    const AgentToolScope scope{window, profile_, remote_root_};
    check_remote_tool_arguments(sources(), name, scope, arguments);
    return run(name, std::move(arguments), window);
  }

  // The file at `path` written anew, written again, read, listed in its
  // folder and deleted, each call as the dispatcher makes it; the names the
  // listing showed in its folder.
  std::set<std::string> write_read_list_delete(const fs::path& path, const std::string& label) {
    const std::string shown = path.string();
    agent_call("remote_write_text", {{"profileId", profile_}, {"path", shown}, {"content", "novo"}});
    EXPECT_EQ(read_bytes(path), "novo") << label;
    agent_call("remote_write_text", {{"profileId", profile_}, {"path", shown}, {"content", "de novo"}});
    EXPECT_EQ(agent_call("remote_read_text", {{"profileId", profile_}, {"path", shown}})["content"], "de novo")
        << label;
    const Json listed = agent_call("remote_list", {{"profileId", profile_}, {"path", path.parent_path().string()}});
    std::set<std::string> names;
    for (const Json& entry : listed["entries"]) names.insert(entry["name"].get<std::string>());
    EXPECT_TRUE(names.contains(path.filename().string())) << label << ": " << listed.dump();
    EXPECT_EQ(agent_call("remote_delete_path", {{"profileId", profile_}, {"path", shown}})["deleted"], shown) << label;
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << label;
    return names;
  }

  Json exec(const std::string& command, Json extra = Json::object()) {
    Json arguments{{"profileId", profile_}, {"command", command}, {"_workspaceRoot", root_.string()}};
    arguments.update(extra);
    return run("remote_exec", arguments);
  }

  SshdLogin login_;
  fs::path root_;
  std::string profile_;
};

TEST_F(RemoteTools, ListingsKeepFoldersFirstAndStopAt300) {
  fs::create_directories(root_ / "big");
  for (int i = 0; i < 301; ++i) write_bytes(root_ / "big" / fmt::format("f{:03}", i), "");
  fs::create_directories(root_ / "exact");
  for (int i = 0; i < 300; ++i) write_bytes(root_ / "exact" / fmt::format("f{:03}", i), "");
  fs::create_directories(root_ / "mixed" / "b");
  fs::create_directory_symlink(root_ / "mixed" / "b", root_ / "mixed" / "A");
  write_bytes(root_ / "mixed" / "0", "x");
  write_bytes(root_ / "mixed" / "Zeta", "");
  write_bytes(root_ / "mixed" / "alpha", "");
  fs::create_directories(root_ / "empty");
  give_to(root_, login_.user);

  const Json big = run("remote_list", {{"profileId", profile_}, {"path", (root_ / "big").string()}});
  EXPECT_EQ(big["entries"].size(), 300u);
  EXPECT_EQ(big["total"], 301);
  EXPECT_EQ(big["truncated"], true);
  EXPECT_EQ(big["notice"],
            "Listagem cortada em 300 de 301 itens para economizar contexto. Refine o caminho/prefixo para ver o "
            "restante.");
  EXPECT_EQ(big["entries"][299]["name"], "f299");

  const Json exact = run("remote_list", {{"profileId", profile_}, {"path", (root_ / "exact").string()}});
  EXPECT_EQ(exact["total"], 300);
  EXPECT_FALSE(exact.contains("truncated"));
  EXPECT_FALSE(exact.contains("notice"));

  const Json mixed = run("remote_list", {{"profileId", profile_}, {"path", (root_ / "mixed").string()}});
  std::vector<std::string> names;
  for (const Json& entry : mixed["entries"]) names.push_back(entry["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "0", "alpha", "Zeta"}));
  const Json& zero = mixed["entries"][2];
  EXPECT_EQ(zero["path"], (root_ / "mixed" / "0").string());
  EXPECT_EQ(zero["kind"], "file");
  EXPECT_EQ(zero["size"], 1);
  EXPECT_EQ(zero["permissionDenied"], false);
  EXPECT_TRUE(zero["permissions"].is_number());
  EXPECT_TRUE(zero["modifiedAt"].get<std::string>().ends_with("+00:00"));

  const Json empty = run("remote_list", {{"profileId", profile_}, {"path", (root_ / "empty").string()}});
  EXPECT_EQ(empty, Json({{"entries", Json::array()}, {"total", 0}}));

  // A folder that is not there is not found, as any other path; it is not
  // the session's initial folder.
  const AppError missing = failure("remote_list", {{"profileId", profile_}, {"path", (root_ / "nada").string()}});
  EXPECT_EQ(missing.kind, AppErrorKind::NotFound);
  EXPECT_EQ(missing.message, "\"" + (root_ / "nada").string() + "\" não foi encontrado.");
}

TEST_F(RemoteTools, ReadsDecodeTextAndCutItForTheAgent) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string content;  // expected, whole
  };
  const std::string long_text = std::string(49151, 'a') + "é";  // 49,153 bytes, é straddles the mark
  const std::vector<Case> cases{
      {"utf8.txt", "olá\n", "olá\n"},
      {"utf16.txt",
       std::string("\xFF\xFE"
                   "o\0l\0\xE1\0",
                   8),
       "olá"},
      {"bom-only.txt", "\xEF\xBB\xBF", ""},
      {"exact.txt", std::string(49152, 'x'), std::string(49152, 'x')},
      {"long.txt", long_text, long_text},
  };
  for (const Case& c : cases) {
    file(c.name, c.bytes);
    const Json read = run("remote_read_text", {{"profileId", profile_}, {"path", (root_ / c.name).string()}});
    EXPECT_EQ(read["path"], (root_ / c.name).string());
    EXPECT_EQ(read["size"], c.content.size()) << c.name;
    if (c.content.size() <= kToolTextCap) {
      EXPECT_EQ(read["content"], c.content) << c.name;
      EXPECT_FALSE(read.contains("truncated")) << c.name;
    } else {
      EXPECT_EQ(read["content"], std::string(49151, 'a')) << c.name;
      EXPECT_EQ(read["truncated"], true);
      EXPECT_EQ(read["notice"],
                "Conteúdo cortado em 49151 bytes de 49153 totais para economizar contexto. Se realmente precisar do "
                "restante, peça um trecho específico (ex.: via remote_exec com sed/grep).");
    }
  }

  fs::create_directories(root_ / "pasta");
  file("secreto.txt", "x");
  fs::permissions(root_ / "secreto.txt", fs::perms::none);
  file("grande.txt", std::string(5 * 1024 * 1024 + 1, 'g'));
  fs::create_symlink(root_ / "utf8.txt", root_ / "link.txt");
  EXPECT_EQ(run("remote_read_text", {{"profileId", profile_}, {"path", (root_ / "link.txt").string()}})["content"],
            "olá\n");
  struct Refusal {
    std::string path;
    AppErrorKind kind;
    std::string message;
  };
  const std::vector<Refusal> refusals{
      {(root_ / "pasta").string(), AppErrorKind::Validation, "Isso é uma pasta, não um arquivo."},
      {(root_ / "nada.txt").string(), AppErrorKind::NotFound,
       "\"" + (root_ / "nada.txt").string() + "\" não foi encontrado."},
      {(root_ / "secreto.txt").string(), AppErrorKind::PermissionDenied,
       "Permissão negada ao acessar \"" + (root_ / "secreto.txt").string() + "\"."},
      {(root_ / "grande.txt").string(), AppErrorKind::FileTooLarge,
       "O arquivo tem 5.0 MB e ultrapassa o limite de 5.0 MB para edição."},
  };
  for (const Refusal& r : refusals) {
    const AppError error = failure("remote_read_text", {{"profileId", profile_}, {"path", r.path}});
    EXPECT_EQ(error.kind, r.kind) << r.path;
    EXPECT_EQ(error.message, r.message) << r.path;
  }
}

// A FIFO is refused before the server is asked to open it: its open(2)
// would hold the server's one thread, and every later request of the
// window's session (its own listing included) would wait out its limit. A
// link to a FIFO outside the root says it leads outside, not what it is.
TEST_F(RemoteTools, AFifoIsRefusedAndTheSessionAnswersOn) {
  struct Folder {
    fs::path path;
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  };
  const Folder outside_folder{fs::path(login_.home) / ("qv-tools-outside-" + text::new_uuid_v4())};
  const fs::path& outside = outside_folder.path;
  fs::create_directories(outside);
  struct Fifo {
    fs::path path;
    ~Fifo() {
      // Frees a server left waiting in its open(2), so a failure stays in its test.
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  };
  const Fifo inside{root_ / "pipe"};
  const Fifo beyond{outside / "pipe"};
  for (const Fifo* fifo : {&inside, &beyond}) ASSERT_EQ(::mkfifo(fifo->path.c_str(), 0644), 0);
  fs::create_symlink(beyond.path, root_ / "pipe-outside");
  file("a.txt", "a");
  give_to(outside, login_.user);

  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases{
      {inside.path.string(), std::string(kSpecialFile)},
      {(root_ / "pipe-outside").string(), "A ferramenta tentou acessar um caminho fora do workspace SSH confiável."},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const AppError error = failure("remote_read_text", {{"profileId", profile_}, {"path", c.path}});
    EXPECT_EQ(error.message, c.message) << c.path;
    const Json listed = run("remote_list", {{"profileId", profile_}, {"path", remote_root_}});
    EXPECT_EQ(listed["total"], 3) << c.path;
    EXPECT_EQ(run("remote_read_text", {{"profileId", profile_}, {"path", (root_ / "a.txt").string()}})["content"], "a");
    // Within a fraction of the 10 s that a held request would wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.path;
  }
}

TEST_F(RemoteTools, WritesReplaceCreateAndNeverEmptyAFile) {
  const auto write = [&](const fs::path& path, const std::string& content) {
    return run("remote_write_text", {{"profileId", profile_}, {"path", path.string()}, {"content", content}});
  };
  const auto refused = [&](const fs::path& path, const std::string& content) {
    return failure("remote_write_text", {{"profileId", profile_}, {"path", path.string()}, {"content", content}});
  };

  // A UTF-16 file keeps its encoding and mark.
  const fs::path utf16 = file("utf16.txt", std::string("\xFF\xFE"
                                                       "a\0",
                                                       4));
  const Json saved = write(utf16, "ok");
  EXPECT_EQ(read_bytes(utf16), std::string("\xFF\xFE"
                                           "o\0k\0",
                                           6));
  EXPECT_EQ(saved["size"], 6);
  EXPECT_EQ(saved["contentHash"].get<std::string>().size(), 64u);
  EXPECT_TRUE(saved["modifiedAt"].is_string());
  EXPECT_EQ(saved.size(), 3u);

  // The permission bits stay, also those the server's umask would narrow.
  for (const unsigned bits : {0600u, 0664u, 0777u}) {
    const fs::path kept = file(fmt::format("modo-{:o}.txt", bits), "a");
    fs::permissions(kept, static_cast<fs::perms>(bits));
    write(kept, "b");
    EXPECT_EQ(static_cast<unsigned>(fs::status(kept).permissions()), bits);
    EXPECT_EQ(read_bytes(kept), "b");
  }

  // A new file is created as UTF-8 and its stat returned.
  const Json created = write(root_ / "novo.txt", "olá");
  EXPECT_EQ(read_bytes(root_ / "novo.txt"), "olá");
  EXPECT_EQ(created["size"], 4);
  EXPECT_EQ(created["contentHash"], content_sha256("olá"));
  // Writing what the file holds rewrites the same bytes and the same hash.
  EXPECT_EQ(write(root_ / "novo.txt", "olá")["contentHash"], created["contentHash"]);

  // Empty content: refused over content (a mark alone counts), taken for an
  // empty or new file.
  const fs::path full = file("cheio.txt", "abc");
  const AppError emptied = refused(full, "");
  EXPECT_EQ(emptied.kind, AppErrorKind::WouldEmptyFile);
  EXPECT_EQ(read_bytes(full), "abc");
  const fs::path marked = file("marca.txt", "\xEF\xBB\xBF");
  EXPECT_EQ(refused(marked, "").kind, AppErrorKind::WouldEmptyFile);
  EXPECT_EQ(read_bytes(marked), "\xEF\xBB\xBF");
  EXPECT_EQ(write(file("vazio.txt", ""), "")["size"], 0);
  EXPECT_EQ(write(root_ / "novo-vazio.txt", "")["size"], 0);
  EXPECT_TRUE(fs::exists(root_ / "novo-vazio.txt"));

  // Refusals that leave nothing behind.
  fs::create_directories(root_ / "pasta");
  give_to(root_ / "pasta", login_.user);
  EXPECT_EQ(refused(root_ / "pasta", "x").message, "Isso é uma pasta, não um arquivo.");
  const AppError no_parent = refused(root_ / "falta" / "a.txt", "x");
  EXPECT_EQ(no_parent.kind, AppErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(root_ / "falta"));

  // The size check comes before the profile is looked at.
  const AppError large =
      failure("remote_write_text",
              {{"profileId", "nenhum"}, {"path", (root_ / "g.txt").string()}, {"content", std::string(2097153, 'x')}});
  EXPECT_EQ(large.kind, AppErrorKind::FileTooLarge);
  EXPECT_EQ(write(root_ / "limite.txt", std::string(2097152, 'x'))["size"], 2097152);
}

TEST_F(RemoteTools, AChangeMadeMeanwhileIsNeverOverwritten) {
  // A file another program writes between the tool's read and its save: the
  // other program's content stays, whether the tool found a file there or
  // none (then the tool's new file never takes its place). Content that is
  // already what the tool writes is taken as written, and left as it is.
  struct Case {
    std::string name;
    std::optional<std::string> before;  // none: the write creates it
    std::string theirs;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"existente.txt", "antes", "outro programa", false},
      {"corrida.txt", std::nullopt, "outro programa", false},
      {"igual.txt", "antes", "agente", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = root_ / c.name;
    if (c.before) file(c.name, *c.before);
    // Saves of the path wait behind this hold, so the file can be changed
    // between the tool's read and its save.
    std::optional<KeyedLocks::Held> hold(handles().get<RemoteSaveLocks>()->lock(target.string()));
    auto pending = std::async(std::launch::async, [&] {
      const Json arguments{{"profileId", profile_}, {"path", target.string()}, {"content", "agente"}};
      return c.taken ? run("remote_write_text", arguments) : to_json(failure("remote_write_text", arguments));
    });
    // The tool reads the file, then queues behind the hold: the change
    // comes after its read.
    EXPECT_TRUE(eventually([&] { return handles().get<RemoteSaveLocks>()->waiting(target.string()) == 1; }));
    write_bytes(target, c.theirs);
    const auto inode = [&] {
      struct stat facts {};
      return ::lstat(target.c_str(), &facts) == 0 ? facts.st_ino : 0;
    };
    const ino_t theirs = inode();
    hold.reset();
    const Json answer = pending.get();
    if (c.taken) {
      EXPECT_EQ(answer["contentHash"], content_sha256("agente"));
      EXPECT_EQ(answer["size"], 6);
      EXPECT_EQ(inode(), theirs) << "rewritten";
    } else {
      EXPECT_EQ(answer["kind"], "file_changed");
      EXPECT_EQ(answer["message"], "\"" + target.string() + "\" foi alterado fora do Quorvalent desde que você o abriu.");
    }
    EXPECT_EQ(read_bytes(target), c.theirs);
  }
  // No temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"corrida.txt", "existente.txt", "igual.txt"}));
}

// The one-run replacement of a file the shell has just read, after the
// name changed under it with the bytes left as they were (another file of
// the same bytes in its place, or the same file written again): the digest
// alone would pass, but nothing is replaced and nothing of the write stays
// (the save's steps then judge the file as it is).
TEST_F(RemoteTools, AReplacementInOneRunTakesOnlyTheFileAsItWasRead) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"another file",
       [&](const fs::path& target) {
         const fs::path other = file("outro", "antes");
         fs::rename(other, target);
       }},
      {"written again",
       [&](const fs::path& target) {
         write_bytes(target, "antes");
         fs::last_write_time(target, fs::last_write_time(target) + std::chrono::seconds(5));
       }},
  };
  std::optional<SshRootShell> shell = SshRootShell::of_session(handles().get<SshSessionRegistry>(), "s-main",
                                                               root_.string(), &remote_outside_root_error);
  ASSERT_TRUE(shell);
  // A few bytes, and more than the channel takes before the server reads:
  // a refusal comes while the client is still sending.
  const std::string bodies[] = {"agente", std::string(8 << 20, 'x')};
  for (const std::string& body : bodies) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(body.size()) + " bytes");
      const fs::path target = file("a.txt", "antes");
      const std::string hash = content_sha256(shell->read(target.string(), UINT64_MAX, target.string()).bytes);
      c.change(target);
      struct stat before {};
      ASSERT_EQ(::lstat(target.c_str(), &before), 0);
      EXPECT_FALSE(shell->replace_if_unchanged(target.string(), hash, body).has_value());
      struct stat after {};
      ASSERT_EQ(::lstat(target.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(read_bytes(target), "antes");
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(root_)) names.push_back(entry.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
    }
    // As read, it is replaced.
    SCOPED_TRACE(std::to_string(body.size()) + " bytes as read");
    const fs::path target = file("a.txt", "antes");
    const std::string hash = content_sha256(shell->read(target.string(), UINT64_MAX, target.string()).bytes);
    const std::optional<CheckedReplaceOutcome> replaced = shell->replace_if_unchanged(target.string(), hash, body);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->written.attributes.size, body.size());
    EXPECT_EQ(read_bytes(target), body);
  }
}

// In a child forked to race or watch: it ends when the test process does,
// even one that is killed (set after the change of account, which clears it).
void end_with_parent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(4);
}

// A folder under the root that a process on the server swaps, again and
// again, with a link to a folder outside it (renameat2 RENAME_EXCHANGE, run
// as the SSH user, the way a hostile program of that user would):
// `root/d` is the real folder one moment and a link to `outside` the next.
class RemoteToolsUnderSwap : public RemoteTools {
 protected:
  static constexpr std::string_view kInside = "inside text";
  static constexpr std::string_view kOutside = "OUTSIDE, never to be seen or changed";

  void SetUp() override {
    RemoteTools::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    outside_ = fs::path(login_.home) / ("qv-tools-out-" + text::new_uuid_v4());
    fs::create_directories(outside_);
    write_bytes(outside_ / "f.txt", kOutside);
    give_to(outside_, login_.user);
    fs::create_directories(root_ / "d");
    write_bytes(root_ / "d" / "f.txt", kInside);
    fs::create_directory_symlink(outside_, root_ / "l");
    give_to(root_, login_.user);
  }
  void TearDown() override {
    stop_swapping();
    std::error_code ignored;
    if (!outside_.empty()) fs::remove_all(outside_, ignored);
    RemoteTools::TearDown();
  }

  // Starts a process, as the SSH user (or the account `as`), exchanging
  // `folder` and `link` until stopped.
  void start_swapping(const fs::path& folder, const fs::path& link,
                      std::optional<std::pair<uid_t, gid_t>> as = std::nullopt) {
    swap_folder_ = folder;
    swap_link_ = link;
    if (!as) {
      const passwd* account = ::getpwnam(login_.user.c_str());
      ASSERT_NE(account, nullptr);
      as.emplace(account->pw_uid, account->pw_gid);
    }
    ASSERT_TRUE(swapper_.start(folder, link, as));
  }
  void start_swapping() { start_swapping(root_ / "d", root_ / "l"); }
  // Stops the process and leaves the folder the real one again.
  void stop_swapping() {
    if (!swapper_.running()) return;
    EXPECT_TRUE(swapper_.stop()) << "the swapping process failed";
    // (Unless a deletion took one of the two.)
    if (fs::is_symlink(swap_folder_) && fs::is_directory(fs::symlink_status(swap_link_))) {
      ASSERT_EQ(::renameat2(AT_FDCWD, swap_folder_.c_str(), AT_FDCWD, swap_link_.c_str(), RENAME_EXCHANGE), 0);
    }
  }
  std::uint64_t swaps() const { return swapper_.swaps(); }

  // One deletion of `path` while `folder` and `link` are swapped: the error
  // it failed with, if any.
  std::optional<AppError> delete_while_swapping(const std::string& path, const fs::path& folder, const fs::path& link) {
    start_swapping(folder, link);
    std::optional<AppError> failed;
    try {
      EXPECT_EQ(run("remote_delete_path", {{"profileId", profile_}, {"path", path}}), Json({{"deleted", path}}));
    } catch (const AppError& error) {
      failed = error;
    }
    stop_swapping();
    return failed;
  }

  // Every file under the folder, by path relative to it, with its bytes.
  static std::map<std::string, std::string> tree_of(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_symlink() || entry.is_directory()) continue;
      out[fs::relative(entry.path(), folder).string()] = read_bytes(entry.path());
    }
    return out;
  }

  static constexpr std::string_view kRefusal = "A ferramenta tentou acessar um caminho fora do workspace SSH confiável.";

  // The two answers of a call that met the swap and did not go through: the
  // refusal, or that the folder changed while the call acted (a deletion
  // whose tree kept changing under it), each with what went before.
  static bool refused_or_changed(const AppError& error) {
    return error.kind != AppErrorKind::Internal &&
           (error.message.starts_with(kRefusal) ||
            (error.kind == AppErrorKind::FileChanged &&
             error.message.find("mudou enquanto a ferramenta agia") != std::string::npos));
  }

  fs::path outside_;
  fs::path swap_folder_;
  fs::path swap_link_;
  test::PathSwapper swapper_;
};

// Names left by a deletion that stopped half-way, anywhere in the folder.
static std::vector<std::string> stray_names(const fs::path& folder, const std::set<std::string>& expected) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string relative = entry.path().lexically_relative(folder).string();
    if (!expected.contains(relative)) out.push_back(relative);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(RemoteToolsUnderSwap, AFolderDeleteNeverReachesOutsideThroughASwappedSubfolder) {
  constexpr int kTrials = 20;
  fs::create_directories(outside_ / "s");
  write_bytes(outside_ / "s" / "b.txt", kOutside);
  for (int i = 0; i < 20; ++i) write_bytes(outside_ / fmt::format("v{}", i), kOutside);
  give_to(outside_, login_.user);
  const std::map<std::string, std::string> outside_before = tree_of(outside_);
  const fs::path tree = root_ / "t";
  const std::string path = tree.string();
  int deleted = 0;
  int refused = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    fs::create_directories(tree / "d" / "s");
    write_bytes(tree / "d" / "a.txt", kInside);
    write_bytes(tree / "d" / "s" / "b.txt", kInside);
    for (int i = 0; i < 20; ++i) write_bytes(tree / "d" / fmt::format("v{}", i), kInside);
    fs::create_directory_symlink(outside_, tree / "l");
    give_to(root_, login_.user);
    const std::optional<AppError> failed = delete_while_swapping(path, tree / "d", tree / "l");
    ASSERT_EQ(tree_of(outside_), outside_before) << "trial " << trial;
    if (!failed) {
      ++deleted;
      EXPECT_FALSE(fs::exists(tree)) << "trial " << trial;
    } else {
      ++refused;
      // A refusal names what it already removed; what is left is in place.
      EXPECT_TRUE(refused_or_changed(*failed)) << failed->message;
      EXPECT_TRUE(fs::is_directory(tree)) << failed->message;
    }
    // Nothing half-deleted stays under another name (the swap may have left
    // the real folder under either of its two).
    std::set<std::string> expected{"d", "d/f.txt", "l", "t"};
    for (const char* folder : {"t/d", "t/l"}) {
      for (const char* name : {"", "/s", "/s/b.txt", "/a.txt"}) expected.insert(std::string(folder) + name);
      for (int i = 0; i < 20; ++i) expected.insert(fmt::format("{}/v{}", folder, i));
    }
    EXPECT_EQ(stray_names(root_, expected), std::vector<std::string>{})
        << "trial " << trial;
    std::error_code ignored;
    fs::remove_all(tree, ignored);
  }
  std::cout << "deleted " << deleted << ", refused " << refused << ", swaps " << swaps() << "\n";
  EXPECT_GT(deleted, 0);
}

TEST_F(RemoteToolsUnderSwap, DeletingTheRootWhileItsFolderIsSwappedStaysInside) {
  // The root keeps its name while it is emptied, so the swap goes on between
  // its listing and the moves of its entries.
  constexpr int kTrials = 20;
  for (int i = 0; i < 20; ++i) write_bytes(outside_ / fmt::format("v{}", i), kOutside);
  give_to(outside_, login_.user);
  const std::map<std::string, std::string> outside_before = tree_of(outside_);
  const std::string path = root_.string();
  int deleted = 0;
  int refused = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    fs::create_directories(root_ / "d");
    write_bytes(root_ / "d" / "f.txt", kInside);
    for (int i = 0; i < 20; ++i) write_bytes(root_ / "d" / fmt::format("v{}", i), kInside);
    fs::create_directory_symlink(outside_, root_ / "l");
    give_to(root_, login_.user);
    const std::optional<AppError> failed = delete_while_swapping(path, root_ / "d", root_ / "l");
    ASSERT_EQ(tree_of(outside_), outside_before) << "trial " << trial;
    if (!failed) {
      ++deleted;
      EXPECT_FALSE(fs::exists(root_)) << "trial " << trial;
      continue;
    }
    ++refused;
    EXPECT_TRUE(refused_or_changed(*failed)) << failed->message;
    // Whatever is left is under its own names (the swap may have left the
    // real folder under either of its two).
    std::set<std::string> expected;
    for (const char* folder : {"d", "l"}) {
      expected.insert(folder);
      expected.insert(std::string(folder) + "/f.txt");
      for (int i = 0; i < 20; ++i) expected.insert(fmt::format("{}/v{}", folder, i));
    }
    EXPECT_EQ(stray_names(root_, expected), std::vector<std::string>{}) << failed->message;
  }
  fs::create_directories(root_);
  std::cout << "deleted " << deleted << ", refused " << refused << ", swaps " << swaps() << "\n";
}

// The swapped folder's twin outside the root, as an attacker names it: the
// outside folder itself, the same name one level and two levels down (so
// that a walk that checks a folder's parent has a child of that name to find
// there), or another name.
struct SwapLayout {
  std::string label;
  std::string inside;   // below the root: the folder swapped
  std::string link;     // below the root: the link it is swapped with
  std::string outside;  // below the outside folder: where the link leads (empty: the outside folder)
};

const std::vector<SwapLayout>& swap_layouts() {
  static const std::vector<SwapLayout> layouts{
      {"the outside folder itself", "d", "l", ""},
      {"same name", "d", "l", "d"},
      {"same name two levels down", "a/src", "a/l", "b/src"},
      {"another name", "d", "l", "qv-out-other"},
  };
  return layouts;
}

// Each call as the dispatcher makes it (the argument checks, then the tool),
// while the layout's folder is swapped; every answer is a value or a plain
// refusal, never the internal error.
class RemoteToolsUnderTwinSwap : public RemoteToolsUnderSwap {
 protected:
  // The layout's folders made anew, and the link to the twin outside.
  void lay_out(const SwapLayout& layout) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    fs::remove_all(outside_, ignored);
    inside_ = root_ / layout.inside;
    twin_ = layout.outside.empty() ? outside_ : outside_ / layout.outside;
    fs::create_directories(inside_);
    fs::create_directories(twin_);
    fs::create_directory_symlink(twin_, root_ / layout.link);
    swapper_.reset_swaps();
  }
  void hand_over() {
    give_to(root_, login_.user);
    give_to(outside_, login_.user);
  }
  void start_layout_swap(const SwapLayout& layout) { start_swapping(inside_, root_ / layout.link); }

  // An answer of a raced call that did not go through: the refusal, or the
  // message that the folder changed meanwhile; never the internal error.
  static void expect_refused_plainly(const AppError& error, const std::string& label) {
    EXPECT_TRUE(refused_or_changed(error)) << label << ": " << error.message;
  }

  fs::path inside_;
  fs::path twin_;
};

TEST_F(RemoteToolsUnderTwinSwap, FileDeletesNeverReachTheTwinOutside) {
  constexpr int kFiles = 100;
  for (const SwapLayout& layout : swap_layouts()) {
    lay_out(layout);
    for (int i = 0; i < kFiles; ++i) {
      write_bytes(inside_ / fmt::format("v{}", i), kInside);
      write_bytes(twin_ / fmt::format("v{}", i), kOutside);
    }
    hand_over();
    const std::map<std::string, std::string> outside_before = tree_of(outside_);
    std::set<std::string> deleted;
    int refused = 0;
    swap_folder_.clear();
    start_layout_swap(layout);
    for (int at = 0; at < kFiles; ++at) {
      const std::string name = fmt::format("v{}", at);
      try {
        const Json out =
            agent_call("remote_delete_path", {{"profileId", profile_}, {"path", (inside_ / name).string()}});
        EXPECT_EQ(out["deleted"], (inside_ / name).string());
        deleted.insert(name);
      } catch (const AppError& error) {
        ++refused;
        expect_refused_plainly(error, layout.label);
      }
      ASSERT_EQ(tree_of(outside_), outside_before) << layout.label << " after " << name;
    }
    stop_swapping();
    std::cout << layout.label << ": deleted " << deleted.size() << ", refused " << refused << ", swaps " << swaps()
              << "\n";
    EXPECT_GT(swaps(), 0u) << layout.label;
    // Each answer tells the truth about the folder inside: what it deleted
    // is gone, the rest is there as it was, and nothing stays under another
    // name.
    std::set<std::string> left;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = fmt::format("v{}", i);
      if (!deleted.contains(name)) left.insert(name);
    }
    EXPECT_EQ(stray_names(inside_, left), std::vector<std::string>{}) << layout.label;
    for (const std::string& name : left) EXPECT_EQ(read_bytes(inside_ / name), kInside) << layout.label << " " << name;
    for (const std::string& name : deleted) EXPECT_FALSE(fs::exists(inside_ / name)) << layout.label << " " << name;
    EXPECT_GT(deleted.size(), 0u) << layout.label;
  }
}

TEST_F(RemoteToolsUnderTwinSwap, FolderDeletesNeverReachTheTwinOutside) {
  constexpr int kFolders = 20;
  for (const SwapLayout& layout : swap_layouts()) {
    lay_out(layout);
    // Each folder inside has a twin of its own name in the twin outside.
    for (int i = 0; i < kFolders; ++i) {
      for (const fs::path& base : {inside_, twin_}) {
        const fs::path folder = base / fmt::format("s{}", i);
        fs::create_directories(folder / "sub");
        write_bytes(folder / "a.txt", base == inside_ ? kInside : kOutside);
        write_bytes(folder / "sub" / "b.txt", base == inside_ ? kInside : kOutside);
      }
    }
    hand_over();
    const std::map<std::string, std::string> outside_before = tree_of(outside_);
    int deleted = 0;
    int refused = 0;
    start_layout_swap(layout);
    for (int i = 0; i < kFolders; ++i) {
      const fs::path folder = inside_ / fmt::format("s{}", i);
      try {
        agent_call("remote_delete_path", {{"profileId", profile_}, {"path", folder.string()}});
        ++deleted;
      } catch (const AppError& error) {
        ++refused;
        expect_refused_plainly(error, layout.label);
      }
      ASSERT_EQ(tree_of(outside_), outside_before) << layout.label << " s" << i;
    }
    stop_swapping();
    std::cout << layout.label << ": deleted " << deleted << ", refused " << refused << ", swaps " << swaps() << "\n";
    EXPECT_GT(swaps(), 0u) << layout.label;
    EXPECT_GT(deleted, 0) << layout.label;
    // What was deleted is gone as a whole; nothing else went.
    int gone = 0;
    for (int i = 0; i < kFolders; ++i) gone += fs::exists(inside_ / fmt::format("s{}", i)) ? 0 : 1;
    EXPECT_EQ(gone, deleted) << layout.label;
  }
}

TEST_F(RemoteToolsUnderTwinSwap, ListingsNeverShowTheTwinOutside) {
  constexpr int kListings = 100;
  for (const SwapLayout& layout : swap_layouts()) {
    lay_out(layout);
    write_bytes(inside_ / "f.txt", kInside);
    // The twin holds the same name (with other bytes) and one more.
    write_bytes(twin_ / "f.txt", kOutside);
    write_bytes(twin_ / "fora.txt", kOutside);
    hand_over();
    const std::string path = inside_.string();
    int listed = 0;
    int refused = 0;
    start_layout_swap(layout);
    // Where the swap leaves the folder in place only a sliver of the time,
    // listings go on (up to a bound) until one met it there.
    for (int i = 0; i < kListings || (listed == 0 && i < 20 * kListings); ++i) {
      try {
        const Json out = agent_call("remote_list", {{"profileId", profile_}, {"path", path}});
        ++listed;
        ASSERT_EQ(out["entries"].size(), 1u) << layout.label << ": " << out.dump();
        EXPECT_EQ(out["entries"][0]["name"], "f.txt") << layout.label;
        EXPECT_EQ(out["entries"][0]["path"], path + "/f.txt") << layout.label;
        EXPECT_EQ(out["entries"][0]["size"], kInside.size()) << layout.label;
      } catch (const AppError& error) {
        ++refused;
        expect_refused_plainly(error, layout.label);
      }
    }
    stop_swapping();
    std::cout << layout.label << ": listed " << listed << ", refused " << refused << ", swaps " << swaps() << "\n";
    EXPECT_GT(swaps(), 0u) << layout.label;
    EXPECT_GT(listed, 0) << layout.label;
    // Unswapped, the same listing goes through.
    const Json unswapped = agent_call("remote_list", {{"profileId", profile_}, {"path", path}});
    EXPECT_EQ(unswapped["total"], 1) << layout.label;
    EXPECT_EQ(unswapped["entries"][0]["size"], kInside.size()) << layout.label;
  }
}

TEST_F(RemoteToolsUnderTwinSwap, ReadsAndWritesNeverReachTheTwinAndAnswerPlainly) {
  constexpr int kCallsEach = 60;
  for (const SwapLayout& layout : swap_layouts()) {
    lay_out(layout);
    write_bytes(inside_ / "f.txt", kInside);
    write_bytes(twin_ / "f.txt", kOutside);
    hand_over();
    const std::map<std::string, std::string> outside_before = tree_of(outside_);
    const std::string path = (inside_ / "f.txt").string();
    std::set<std::string> written{std::string(kInside)};
    int answered = 0;
    int refused = 0;
    start_layout_swap(layout);
    for (int i = 0; i < 2 * kCallsEach; ++i) {
      try {
        if (i % 2 == 0) {
          const Json read = agent_call("remote_read_text", {{"profileId", profile_}, {"path", path}});
          EXPECT_TRUE(written.contains(read["content"].get<std::string>())) << layout.label << ": " << read.dump();
        } else {
          const std::string content = fmt::format("agent write {}", i);
          written.insert(content);
          agent_call("remote_write_text", {{"profileId", profile_}, {"path", path}, {"content", content}});
        }
        ++answered;
      } catch (const AppError& error) {
        ++refused;
        expect_refused_plainly(error, layout.label);
      }
      // A write may only ever have reached the folder inside.
      ASSERT_EQ(tree_of(outside_), outside_before) << layout.label << " call " << i;
    }
    stop_swapping();
    std::cout << layout.label << ": answered " << answered << ", refused " << refused << ", swaps " << swaps() << "\n";
    EXPECT_GT(swaps(), 0u) << layout.label;
    // Nothing left behind inside either: the file holds one of the texts.
    const std::map<std::string, std::string> inside = tree_of(inside_);
    ASSERT_EQ(inside.size(), 1u) << layout.label << ": " << ::testing::PrintToString(inside);
    EXPECT_TRUE(written.contains(inside.at("f.txt"))) << layout.label << ": " << inside.at("f.txt");
    EXPECT_EQ(tree_of(root_).size(), 1u) << layout.label << ": " << ::testing::PrintToString(tree_of(root_));
    // Unswapped, a read, a write and a new file go through.
    agent_call("remote_write_text", {{"profileId", profile_}, {"path", path}, {"content", "depois"}});
    EXPECT_EQ(agent_call("remote_read_text", {{"profileId", profile_}, {"path", path}})["content"], "depois");
    const fs::path added = inside_ / "g.txt";
    agent_call("remote_write_text", {{"profileId", profile_}, {"path", added.string()}, {"content", "novo"}});
    EXPECT_EQ(read_bytes(added), "novo") << layout.label;
    EXPECT_EQ(tree_of(outside_), outside_before) << layout.label;
  }
}

// A co-user of the server, its own account (never root), racing and
// watching beside the SSH user: the workspace is shared with it (0777, as a
// group-shared one is), so it may swap what the user keeps there with a link
// to a folder of its choosing, or a file with a FIFO, and it opens at once
// each new file that appears in a folder of its own.
class RemoteToolsUnderCoUser : public RemoteToolsUnderSwap {
 protected:
  void SetUp() override {
    RemoteToolsUnderSwap::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const std::optional<std::pair<uid_t, gid_t>> co = unprivileged_user();
    ASSERT_TRUE(co) << "no co-user account";
    co_user_ = *co;
    std::error_code ignored;
    fs::remove_all(root_ / "d", ignored);
    fs::remove(root_ / "l", ignored);
    ASSERT_EQ(::chmod(root_.c_str(), 0777), 0);
    co_home_ = fs::temp_directory_path() / ("qv-co-user-" + text::new_uuid_v4());
    make_co_owned(co_home_, 0755, true);
    seen_ = map_shared_with_children<Seen>();
    ASSERT_NE(seen_, nullptr);
  }
  void TearDown() override {
    stop_watching();
    unmap_shared(seen_);
    std::error_code ignored;
    if (!co_home_.empty()) fs::remove_all(co_home_, ignored);
    RemoteToolsUnderSwap::TearDown();
  }

  // A folder (or, with `folder` false, a FIFO) of the co-user's own.
  void make_co_owned(const fs::path& path, mode_t mode, bool folder) {
    if (folder) {
      fs::create_directories(path);
    } else {
      ASSERT_EQ(::mkfifo(path.c_str(), mode), 0);
    }
    ASSERT_EQ(::lchown(path.c_str(), co_user_.first, co_user_.second), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // A link of the co-user's own at `link`, to `target`.
  void co_link(const fs::path& target, const fs::path& link) {
    fs::create_directory_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), co_user_.first, co_user_.second), 0);
  }

  // What the co-user saw appear in its folder, and whether it could open it.
  struct SeenFile {
    std::string name;
    bool opened = false;
    std::string head;
  };
  struct Seen {
    static constexpr std::size_t kFiles = 512;
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};
    std::atomic<std::uint32_t> count{0};
    struct File {
      char name[256];
      bool opened;
      std::uint32_t length;
      char head[64];
    } files[kFiles];
  };

  // Starts a process, as the co-user, that watches `folder` with inotify and
  // opens and reads each file that appears there at once.
  void start_watching(const fs::path& folder) {
    seen_->stop = false;
    seen_->ready = false;
    seen_->count = 0;
    const std::string watched = folder.string();
    const std::pair<uid_t, gid_t> co = co_user_;
    Seen* seen = seen_;
    const pid_t parent = ::getpid();
    watcher_ = ::fork();
    ASSERT_GE(watcher_, 0);
    if (watcher_ == 0) {
      // Only async-signal-safe calls from here on.
      if (::setgid(co.second) != 0 || ::setuid(co.first) != 0) ::_exit(2);
      end_with_parent(parent);
      const int notes = ::inotify_init1(IN_CLOEXEC);
      const int dir = ::open(watched.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (notes < 0 || dir < 0 || ::inotify_add_watch(notes, watched.c_str(), IN_CREATE | IN_MOVED_TO) < 0) ::_exit(3);
      seen->ready = true;
      alignas(inotify_event) char buffer[8192];
      while (!seen->stop.load()) {
        pollfd ready{notes, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        const ssize_t got = ::read(notes, buffer, sizeof buffer);
        for (ssize_t at = 0; at < got;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          if (event->len == 0) continue;
          const std::uint32_t slot = seen->count.fetch_add(1);
          if (slot >= Seen::kFiles) continue;
          Seen::File& file = seen->files[slot];
          const std::size_t length = ::strnlen(event->name, sizeof file.name - 1);
          std::memcpy(file.name, event->name, length);
          file.name[length] = '\0';
          const int fd = ::openat(dir, event->name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
          file.opened = fd >= 0;
          if (fd >= 0) {
            const ssize_t read = ::read(fd, file.head, sizeof file.head);
            file.length = read > 0 ? static_cast<std::uint32_t>(read) : 0;
            ::close(fd);
          }
        }
      }
      ::_exit(0);
    }
    EXPECT_TRUE(eventually([&] { return seen_->ready.load(); })) << "the watcher did not start";
  }
  // Stops the watcher; what it saw.
  std::vector<SeenFile> stop_watching() {
    std::vector<SeenFile> out;
    if (watcher_ <= 0) return out;
    seen_->stop = true;
    int status = 0;
    ::waitpid(watcher_, &status, 0);
    watcher_ = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the watching process failed";
    const std::uint32_t count = std::min<std::uint32_t>(seen_->count.load(), Seen::kFiles);
    for (std::uint32_t i = 0; i < count; ++i) {
      const Seen::File& file = seen_->files[i];
      out.push_back(SeenFile{file.name, file.opened, std::string(file.head, file.length)});
    }
    return out;
  }

  std::pair<uid_t, gid_t> co_user_;
  fs::path co_home_;
  Seen* seen_ = nullptr;
  pid_t watcher_ = 0;
};

// The user's own folder `d` (0700) in the shared workspace (writable by all
// without the sticky bit), which the co-user swaps, again and again, with a
// link to a folder of its own, or with that folder itself (0777) put in the
// workspace beside it, watching that folder: no byte of the user's writes,
// new files or replacements, ever appears there. Since any folder of such a
// workspace may have been put in place by another user, every write into
// one is refused, naming the folder and its owner.
TEST_F(RemoteToolsUnderCoUser, WritesNeverLandInTheCoUsersFolder) {
  constexpr int kEach = 150;
  const fs::path mine = root_ / "d";
  for (const bool folder_itself : {false, true}) {
    const std::string label = folder_itself ? "the co-user's folder" : "a link to the co-user's folder";
    std::error_code ignored;
    fs::remove_all(mine, ignored);
    fs::create_directories(mine);
    for (int i = 0; i < kEach; ++i) write_bytes(mine / fmt::format("r{}", i), kInside);
    give_to(root_, login_.user);
    ASSERT_EQ(::chmod(mine.c_str(), 0700), 0);
    const fs::path theirs = folder_itself ? root_ / "x" : co_home_ / "d";
    const fs::path swapped = folder_itself ? theirs : root_ / "l";
    fs::remove_all(theirs, ignored);
    fs::remove(root_ / "l", ignored);
    make_co_owned(theirs, 0777, true);
    if (!folder_itself) co_link(theirs, swapped);
    start_watching(theirs);
    swapper_.reset_swaps();
    start_swapping(mine, swapped, co_user_);
    int saved = 0;
    int refused = 0;
    for (int i = 0; i < 2 * kEach; ++i) {
      const std::string name = fmt::format("{}{}", i % 2 == 0 ? "n" : "r", i / 2);
      const std::string content = fmt::format("the user's own bytes, write {}", i);
      try {
        agent_call("remote_write_text",
                   {{"profileId", profile_}, {"path", (mine / name).string()}, {"content", content}});
        ++saved;
      } catch (const AppError& error) {
        ++refused;
        // Refused naming the folder and its owner; or, where the co-user's
        // folder stood there when the file was looked up, not found or
        // changed since.
        const bool named = error.kind == AppErrorKind::PermissionDenied &&
                           (error.message == "A pasta \"" + mine.string() + "\" é de qvlocal, outro usuário do "
                                             "servidor. A ferramenta só grava em pastas da conta conectada ou do root." ||
                            error.message.starts_with("A pasta \"" + mine.string() + "\" (de " + login_.user +
                                                      ") fica em \"" + root_.string() + "\", que outros usuários"));
        const bool plain = error.kind == AppErrorKind::NotFound || error.kind == AppErrorKind::FileChanged;
        EXPECT_TRUE(named || plain || refused_or_changed(error)) << label << ", " << name << ": " << error.message;
      }
    }
    stop_swapping();
    // Each folder back under its own name.
    struct stat now {};
    if (::lstat(mine.c_str(), &now) == 0 && now.st_uid == co_user_.first) {
      ASSERT_EQ(::renameat2(AT_FDCWD, mine.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE), 0);
    }
    const std::vector<SeenFile> seen = stop_watching();
    std::cout << label << ": saved " << saved << ", refused " << refused << ", swaps " << swaps()
              << ", seen by the co-user " << seen.size() << "\n";
    for (const SeenFile& file : seen) {
      ADD_FAILURE() << label << ": appeared in the co-user's folder: " << file.name
                    << (file.opened ? ", read by the co-user: " + file.head : ", not opened");
    }
    EXPECT_EQ(tree_of(theirs), (std::map<std::string, std::string>{})) << label;
    EXPECT_GT(swaps(), 0u) << label;
    EXPECT_EQ(saved, 0) << label;
    // The user's folder holds what it held, and nothing of the writes.
    std::set<std::string> expected;
    for (int i = 0; i < kEach; ++i) expected.insert(fmt::format("r{}", i));
    EXPECT_EQ(stray_names(mine, expected), std::vector<std::string>{}) << label;
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(read_bytes(mine / fmt::format("r{}", i)), kInside) << label;
  }
}

// The approval's view of the file a write replaces, and the turn's record of
// it, read while the co-user swaps the user's folder with a link to a folder
// of the same name that holds the user's own private file outside the
// workspace: neither ever holds that file's content.
TEST_F(RemoteToolsUnderCoUser, PreviewsAndChangeListsNeverHoldOutsideContent) {
  constexpr int kApprovals = 100;
  const fs::path mine = root_ / "d";
  fs::create_directories(mine);
  write_bytes(mine / "f.txt", kInside);
  const fs::path hidden = outside_ / "d";
  fs::create_directories(hidden);
  write_bytes(hidden / "f.txt", kOutside);
  give_to(root_, login_.user);
  give_to(outside_, login_.user);
  ASSERT_EQ(::chmod((hidden / "f.txt").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(outside_.c_str(), 0700), 0);
  co_link(hidden, root_ / "l");
  const AgentTools tools = remote_agent_tools(sources());
  const AgentTool* write = find_agent_tool(tools, "remote_write_text");
  ASSERT_NE(write, nullptr);
  const AgentToolScope scope{"main", profile_, remote_root_};
  const CancellationToken cancel;
  start_swapping(mine, root_ / "l", co_user_);
  int shown = 0;
  int recorded = 0;
  int refused = 0;
  for (int i = 0; i < kApprovals; ++i) {
    Json arguments{{"profileId", profile_}, {"path", (mine / "f.txt").string()}, {"content", "new"},
                   {"_ownerLabel", "main"}};
    try {
      write->check(scope, arguments);
    } catch (const AppError& error) {
      ++refused;
      EXPECT_TRUE(refused_or_changed(error)) << error.message;
      continue;
    }
    const AgentToolCall call{"main", arguments, cancel, &scope, nullptr, "remote_write_text"};
    AgentToolPreview preview;
    write->preview(call, preview);
    EXPECT_NE(preview.old_content, std::optional<std::string>(kOutside)) << "approval " << i;
    if (preview.old_content == kInside) ++shown;
    const std::optional<AgentToolFileChange> change = write->capture(call);
    ASSERT_TRUE(change);
    EXPECT_NE(change->before, std::optional<std::string>(kOutside)) << "approval " << i;
    if (change->before == kInside) ++recorded;
  }
  stop_swapping();
  std::cout << "previews of the file " << shown << ", records of it " << recorded << ", refused " << refused
            << ", swaps " << swaps() << "\n";
  EXPECT_GT(swaps(), 0u);
  EXPECT_GT(shown, 0);
  EXPECT_GT(recorded, 0);
}

// Reads and writes of a file of the shared folder that the co-user swaps
// with a FIFO of its own: no open waits on the FIFO, so each call answers at
// once; after 20 calls that met it nothing of them waits there, and the
// user's own listing and the agent's answer at once.
TEST_F(RemoteToolsUnderCoUser, AFifoSwappedInHoldsNoCall) {
  constexpr int kMet = 20;
  // Far beyond a call's own time, far below the limit of a held request.
  constexpr auto kAtOnce = std::chrono::seconds(5);
  // The folder the co-user shares is the user's own, in a workspace only the
  // user changes, so that writes go into it.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const fs::path shared = root_ / "s";
  fs::create_directories(shared);
  const fs::path target = shared / "f.txt";
  write_bytes(target, kInside);
  give_to(root_, login_.user);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const fs::path fifo = shared / "p";
  make_co_owned(fifo, 0666, false);
  // Whichever name the FIFO has in the end, a writer lets an open it still
  // holds go, so that a failure stays in its test.
  struct Release {
    std::vector<fs::path> names;
    ~Release() {
      for (const fs::path& name : names) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    }
  } release{{fifo, target}};
  std::set<std::string> written{std::string(kInside)};
  int met = 0;
  int calls = 0;
  start_swapping(target, fifo, co_user_);
  // A write that took the name while it held the FIFO replaced the FIFO:
  // the co-user makes another.
  const auto keep_the_fifo = [&] {
    if (fs::is_fifo(fifo) || fs::is_fifo(target)) return;
    stop_swapping();
    fs::remove(fifo);
    make_co_owned(fifo, 0666, false);
    start_swapping(target, fifo, co_user_);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (met < kMet && std::chrono::steady_clock::now() < deadline) {
    const std::string content = fmt::format("agent write {}", calls);
    const bool reading = calls++ % 2 == 0;
    const auto started = std::chrono::steady_clock::now();
    try {
      if (reading) {
        const Json read = agent_call("remote_read_text", {{"profileId", profile_}, {"path", target.string()}});
        EXPECT_TRUE(written.contains(read["content"].get<std::string>())) << read.dump();
      } else {
        written.insert(content);
        agent_call("remote_write_text", {{"profileId", profile_}, {"path", target.string()}, {"content", content}});
        keep_the_fifo();
      }
    } catch (const AppError& error) {
      // Refused plainly: the FIFO where the file was at the check, or at
      // the open (no bytes, or the name changed under the call), or a file
      // changed since the save read it.
      const bool fifo_met = error.kind == AppErrorKind::FileChanged || error.message == kSpecialFile;
      EXPECT_TRUE(fifo_met || refused_or_changed(error)) << error.message;
      if (fifo_met) ++met;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, kAtOnce) << "call " << calls << " waited";
  }
  stop_swapping();
  std::cout << "calls " << calls << ", met the FIFO " << met << ", swaps " << swaps() << "\n";
  EXPECT_EQ(met, kMet) << "too few calls met the FIFO";
  // No process of those calls waits in an open of the FIFO: with no reader
  // there, a writer's open that would not wait fails.
  for (const fs::path& name : {fifo, target}) {
    if (!fs::is_fifo(name)) continue;
    const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(fd, -1) << "an open of " << name << " is still waiting on the server";
    if (fd >= 0) ::close(fd);
  }
  const auto client = handles().get<SshSessionRegistry>()->sessions->read(
      [](const auto& entries) { return entries.at("s-main").sftp; });
  const auto listing_started = std::chrono::steady_clock::now();
  EXPECT_EQ(sftp_read_dir(*client, root_.string()).size(), 1u);
  EXPECT_EQ(agent_call("remote_list", {{"profileId", profile_}, {"path", shared.string()}})["total"], 2);
  EXPECT_LT(std::chrono::steady_clock::now() - listing_started, std::chrono::seconds(2));
}

// The agent's command in a trusted folder `ws` of a folder shared with the
// co-user (0777, no sticky bit), which the co-user may move away or replace
// with a link of its own: to the user's home, where the user keeps
// precious.txt, or to a project of its own with a Makefile. The command is
// a list over lines whose first command alone a `cd ... &&` would guard.
// Whatever the layout and the race, no command of it ever runs anywhere but
// in the trusted folder itself, and each call that could not stand there
// says why.
class RemoteExecUnderCoUser : public RemoteToolsUnderCoUser {
 protected:
  // The mark the command's second line leaves where it runs.
  const std::string second_line_ = "second-line-ran-" + text::new_uuid_v4();
  const std::string command_ =
      "make -s 2>/dev/null; rm -f precious.txt\ntouch " + second_line_ + "; stat -c %d:%i .";
  static constexpr std::string_view kNotItself = "leva agora a outra pasta";
  static constexpr std::string_view kGone = "não existe mais ou não é uma pasta";

  void SetUp() override {
    RemoteToolsUnderCoUser::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ws_ = root_ / "ws";
    fs::create_directories(ws_);
    write_bytes(ws_ / "precious.txt", "the workspace's own");
    give_to(root_, login_.user);
    ASSERT_EQ(::chmod(root_.c_str(), 0777), 0);
    project_ = co_home_ / "proj";
    make_co_owned(project_, 0777, true);
    write_bytes(project_ / "Makefile", "all:\n\ttouch $(CURDIR)/make-ran\n");
    write_bytes(project_ / "precious.txt", "the co-user's own");
    for (const char* name : {"Makefile", "precious.txt"}) {
      ASSERT_EQ(::chown((project_ / name).c_str(), co_user_.first, co_user_.second), 0);
    }
    struct stat real {};
    ASSERT_EQ(::stat(ws_.c_str(), &real), 0);
    real_id_ = fmt::format("{}:{}", real.st_dev, real.st_ino);
  }
  void TearDown() override {
    racer_.stop();
    RemoteToolsUnderCoUser::TearDown();
  }

  // One call; counts its answer. An answer that ran says where it ran.
  void call_once(const std::string& layout) {
    try {
      const Json out = run("remote_exec", {{"profileId", profile_},
                                           {"command", command_},
                                           {"_workspaceRoot", ws_.string()}});
      EXPECT_EQ(out["stdout"], real_id_ + "\n") << layout << ": ran elsewhere: " << out.dump();
      ++ran_;
    } catch (const AppError& error) {
      const bool said_why = error.message.find(kNotItself) != std::string::npos ||
                            error.message.find(kGone) != std::string::npos;
      EXPECT_TRUE(said_why) << layout << ": " << error.message;
      EXPECT_NE(error.kind, AppErrorKind::Internal) << layout;
      ++refused_;
    }
  }

  // Nothing ran outside: the user's file in the home, the co-user's project
  // untouched, no second line anywhere but in the folder itself.
  void expect_nothing_outside(const std::string& layout) {
    EXPECT_TRUE(fs::exists(home_precious_)) << layout;
    EXPECT_FALSE(fs::exists(fs::path(login_.home) / second_line_)) << layout;
    EXPECT_FALSE(fs::exists(project_ / "make-ran")) << layout;
    EXPECT_FALSE(fs::exists(project_ / second_line_)) << layout;
    EXPECT_TRUE(fs::exists(project_ / "precious.txt")) << layout;
    EXPECT_FALSE(fs::exists(root_ / second_line_)) << layout;
  }

  fs::path ws_;
  fs::path home_precious_;
  fs::path project_;
  std::string real_id_;
  test::PathSwapper racer_;
  int ran_ = 0;
  int refused_ = 0;
};

TEST_F(RemoteExecUnderCoUser, TheCommandRunsOnlyInTheTrustedFolderItself) {
  constexpr int kRuns = 20;
  // The command run in the home would remove the user's precious.txt there.
  const fs::path home_copy = fs::path(login_.home) / "precious.txt";
  const bool home_had_one = fs::exists(home_copy);
  if (!home_had_one) {
    write_bytes(home_copy, "the user's own, outside the workspace");
    give_to(home_copy, login_.user);
  }
  struct Remove {
    fs::path path;
    bool keep;
    ~Remove() {
      std::error_code ignored;
      if (!keep) fs::remove(path, ignored);
    }
  } remove_home_copy{home_copy, home_had_one};
  home_precious_ = home_copy;

  const fs::path away = root_ / "ws-away";
  const fs::path to_home = root_ / "to-home";
  const fs::path to_project = root_ / "to-project";
  co_link(fs::path(login_.home), to_home);
  co_link(project_, to_project);

  // Gone: nothing at the trusted path.
  ASSERT_EQ(::rename(ws_.c_str(), away.c_str()), 0);
  for (int i = 0; i < kRuns; ++i) call_once("gone");
  EXPECT_EQ(refused_, kRuns);
  expect_nothing_outside("gone");
  ASSERT_EQ(::rename(away.c_str(), ws_.c_str()), 0);

  // Each link put in the folder's place for good, then raced against the
  // real folder; and the folder moved away and back by the co-user.
  struct Layout {
    const char* name;
    fs::path other;
    test::PathSwapper::Mode mode;
  };
  for (const Layout& layout : {Layout{"link to the home", to_home, test::PathSwapper::Mode::Exchange},
                               Layout{"link to the co-user's project", to_project, test::PathSwapper::Mode::Exchange},
                               Layout{"renamed", away, test::PathSwapper::Mode::Move}}) {
    if (layout.mode == test::PathSwapper::Mode::Exchange) {
      ASSERT_EQ(::renameat2(AT_FDCWD, ws_.c_str(), AT_FDCWD, layout.other.c_str(), RENAME_EXCHANGE), 0);
      refused_ = 0;
      for (int i = 0; i < 3; ++i) call_once(std::string(layout.name) + ", for good");
      EXPECT_EQ(refused_, 3) << layout.name;
      ASSERT_EQ(::renameat2(AT_FDCWD, ws_.c_str(), AT_FDCWD, layout.other.c_str(), RENAME_EXCHANGE), 0);
    }
    ran_ = refused_ = 0;
    ASSERT_TRUE(racer_.start(ws_, layout.other, co_user_, layout.mode));
    for (int i = 0; i < kRuns; ++i) call_once(layout.name);
    const std::uint64_t swaps = racer_.swaps();
    EXPECT_TRUE(racer_.stop()) << "the co-user's process failed";
    // The real folder back at its name.
    if (!fs::is_directory(fs::symlink_status(ws_))) {
      ASSERT_EQ(::renameat2(AT_FDCWD, ws_.c_str(), AT_FDCWD, layout.other.c_str(), RENAME_EXCHANGE), 0);
    }
    std::cout << layout.name << ": ran " << ran_ << ", refused " << refused_ << ", swaps " << swaps << "\n";
    EXPECT_GT(swaps, 0u) << layout.name;
    expect_nothing_outside(layout.name);
  }
  EXPECT_TRUE(fs::exists(home_copy));
}

// Another program edits the user's file in place (the same size, a few bytes
// at its start) while the tool's write of it is on its way: the co-user,
// which the file's mode lets write to it, its edits coming within the same
// second as the tool's read, or a second process of the account, half of
// whose edits put the file's times back (which only the file's owner may). Each edit comes after the tool read
// the file, at a moment spread over the whole write: the write either
// answers the conflict and the file holds the edit, or took the name before
// the edit, which then lies in the new file. No edit is ever lost under a
// write that answered success.
TEST_F(RemoteToolsUnderCoUser, ConcurrentEditsAreNeverLost) {
  const fs::path target = root_ / "edited.txt";
  const passwd* account = ::getpwnam(login_.user.c_str());
  ASSERT_NE(account, nullptr);
  const struct Racer {
    const char* label;
    std::pair<uid_t, gid_t> as;
    bool hides;
  } racers[] = {{"the co-user", co_user_, false},
                {"a second process of the account", {account->pw_uid, account->pw_gid}, true}};
  for (const Racer& racer : racers) {
    // The user's file, which the co-user may write to.
    write_bytes(target, "");
    give_to(target, login_.user);
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    const EditRaceTally tally = race_edits(
        *handles().get<RemoteSaveLocks>(), target, 300, racer.as, racer.hides,
        [&](const std::string& bytes) { write_bytes(target, bytes); },
        [&](const std::string& content) {
          run("remote_write_text", {{"profileId", profile_}, {"path", target.string()}, {"content", content}});
        },
        racer.label);
    std::cout << racer.label << ": conflicts " << tally.conflicts << ", edits after the rename " << tally.after
              << ", lost " << tally.lost << " (a write takes " << tally.write_takes.count() << " us)\n";
    EXPECT_EQ(tally.lost, 0) << racer.label;
    // The race met the write before its rename as well as after it.
    EXPECT_GT(tally.conflicts, 0) << racer.label;
    EXPECT_GT(tally.after, 0) << racer.label;
    // Nothing of the writes stays beside the file.
    for (const auto& entry : fs::directory_iterator(root_)) {
      EXPECT_EQ(entry.path().filename().string().find(".tervanel-tmp-"), std::string::npos) << entry.path();
    }
  }
}

// Writes into folders laid out as the case says, a new file and the
// replacement of one there: done, or refused before any byte goes there,
// naming the first folder on the way below the root that another user owns
// or that lies in a folder others may write to without the sticky bit (where
// another user could have put it in place), with its owner.
TEST_F(RemoteToolsUnderCoUser, WritesGoOnlyIntoFoldersNoOtherUserPutInPlace) {
  struct Case {
    std::string label;
    mode_t root_mode;
    std::vector<std::tuple<std::string, bool, mode_t>> folders;  // below the root: the co-user's?, mode
    std::string into;                                            // the folder written to, below the root
    std::string refused;  // empty: done; else "owner FOLDER" or "open FOLDER" below the root
  };
  const std::vector<Case> cases{
      {"a private workspace", 0755, {{"d", false, 0700}}, "d", ""},
      {"the workspace itself, open to all", 0777, {}, "", ""},
      {"the user's folder in a sticky workspace", 01777, {{"d", false, 0755}}, "d", ""},
      {"the user's own open folder", 0755, {{"d", false, 0777}}, "d", ""},
      {"the co-user's folder in a sticky workspace", 01777, {{"d", true, 0777}}, "d", "owner d"},
      {"the user's folder in a workspace open to all", 0777, {{"d", false, 0700}}, "d", "open d"},
      {"the co-user's folder in the user's folder", 0755, {{"d", false, 0755}, {"d/e", true, 0777}}, "d/e",
       "owner d/e"},
      {"the user's folder in the user's open folder", 0755, {{"d", false, 0777}, {"d/e", false, 0755}}, "d/e",
       "open d/e"},
      {"a folder deeper down in a folder open to all", 0755,
       {{"d", false, 0777}, {"d/e", false, 0755}, {"d/e/f", false, 0700}}, "d/e/f", "open d/e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path(), ignored);
    ASSERT_EQ(::chmod(root_.c_str(), c.root_mode), 0);
    for (const auto& [folder, theirs, mode] : c.folders) {
      fs::create_directory(root_ / folder);
      give_to(root_ / folder, theirs ? std::string(kUnprivilegedUser) : login_.user);
    }
    const fs::path into = c.into.empty() ? root_ : root_ / c.into;
    file(c.into.empty() ? "g.txt" : c.into + "/g.txt", "before");
    for (const auto& [folder, theirs, mode] : c.folders) ASSERT_EQ(::chmod((root_ / folder).c_str(), mode), 0);
    const std::vector<std::pair<fs::path, std::string>> writes{{into / "f.txt", "new"}, {into / "g.txt", "after"}};
    for (const auto& [path, content] : writes) {
      const Json arguments{{"profileId", profile_}, {"path", path.string()}, {"content", content}};
      if (c.refused.empty()) {
        agent_call("remote_write_text", arguments);
        EXPECT_EQ(read_bytes(path), content) << path;
        continue;
      }
      try {
        agent_call("remote_write_text", arguments);
        ADD_FAILURE() << path << " was written";
      } catch (const AppError& error) {
        const std::string what = c.refused.substr(0, c.refused.find(' '));
        const fs::path folder = root_ / c.refused.substr(c.refused.find(' ') + 1);
        const bool co_users = std::get<1>(*std::find_if(c.folders.begin(), c.folders.end(), [&](const auto& f) {
          return root_ / std::get<0>(f) == folder;
        }));
        const std::string owner = co_users ? std::string(kUnprivilegedUser) : login_.user;
        EXPECT_EQ(error.kind, AppErrorKind::PermissionDenied) << path;
        if (what == "owner") {
          EXPECT_EQ(error.message, "A pasta \"" + folder.string() + "\" é de " + owner +
                                       ", outro usuário do servidor. A ferramenta só grava em pastas da conta "
                                       "conectada ou do root.")
              << path;
        } else {
          EXPECT_EQ(error.message, "A pasta \"" + folder.string() + "\" (de " + owner + ") fica em \"" +
                                       folder.parent_path().string() +
                                       "\", que outros usuários do servidor podem alterar: outro usuário pode "
                                       "tê-la posto ali. A ferramenta só grava em pastas que apenas a conta "
                                       "conectada e o root podem ter posto no lugar.")
              << path;
        }
      }
    }
    if (!c.refused.empty()) {
      // Nothing of the writes is there: no new file, nothing beside it.
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(into)) names.push_back(entry.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{"g.txt"});
      EXPECT_EQ(read_bytes(into / "g.txt"), "before");
    }
  }
}

// A file that the co-user made first under a name the user writes, in a
// folder of the user's that is open to all and in one that is sticky, in the
// mode the co-user chose: the user's replacement is the user's own file in
// the mode the account gives a new file, never the co-user's. A file of the
// account's own keeps its permission bits, without set-id bits.
TEST_F(RemoteToolsUnderCoUser, AReplacementKeepsOnlyTheAccountsOwnModes) {
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const passwd* account = ::getpwnam(login_.user.c_str());
  ASSERT_NE(account, nullptr);
  for (const mode_t folder_mode : {0777, 01777}) {
    const fs::path folder = root_ / fmt::format("f{:o}", folder_mode);
    fs::create_directories(folder);
    give_to(folder, login_.user);
    ASSERT_EQ(::chmod(folder.c_str(), folder_mode), 0);
    // What the account gives a file it makes there.
    agent_call("remote_write_text",
               {{"profileId", profile_}, {"path", (folder / "new.txt").string()}, {"content", "n"}});
    const auto fresh = static_cast<mode_t>(fs::status(folder / "new.txt").permissions()) & 07777;
    struct Case {
      mode_t mode;
      bool theirs;
      mode_t written;  // 0: the mode of a new file
    };
    const std::vector<Case> cases{
        {0666, true, 0},   {0777, true, 0},   {04777, true, 0}, {02777, true, 0},
        {0640, false, 0640}, {04755, false, 0755}, {06750, false, 0750},
    };
    for (const Case& c : cases) {
      const fs::path path = folder / fmt::format("{}-{:o}.txt", c.theirs ? "theirs" : "mine", c.mode);
      const std::string label = fmt::format("{} in a {:o} folder", path.filename().string(), folder_mode);
      write_bytes(path, "before");
      if (c.theirs) {
        ASSERT_EQ(::chown(path.c_str(), co_user_.first, co_user_.second), 0);
      } else {
        give_to(path, login_.user);
      }
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
      agent_call("remote_write_text", {{"profileId", profile_}, {"path", path.string()}, {"content", "the user's"}});
      struct stat written {};
      ASSERT_EQ(::lstat(path.c_str(), &written), 0) << label;
      EXPECT_EQ(read_bytes(path), "the user's") << label;
      EXPECT_EQ(written.st_uid, account->pw_uid) << label;
      EXPECT_EQ(written.st_mode & 07777, c.written ? c.written : fresh) << label;
    }
  }
}

// Every file under the folder, with its bytes (links and folders aside).
std::map<std::string, std::string> files_under(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_symlink() || entry.is_directory()) continue;
    out[fs::relative(entry.path(), folder).string()] = read_bytes(entry.path());
  }
  return out;
}

constexpr std::string_view kMountPointTail =
    "\" é um ponto de montagem: a exclusão não sai do sistema de arquivos da pasta que exclui.";

// A deletion of a folder that is a mount point, or holds one (a tmpfs, and a
// bind mount of a folder outside the workspace on the same file system), is
// refused naming the mount point, and the files mounted there stay; so does
// everything else of the folder. Beside them, a plain file and a folder
// without mounts go as ever.
TEST_F(RemoteTools, ADeletionStaysOnTheFileSystemOfTheFolderItDeletes) {
  const passwd* account = ::getpwnam(login_.user.c_str());
  ASSERT_NE(account, nullptr);
  const TempDir outside;
  fs::create_directories(outside / "deep");
  for (const char* name : {"o1", "o2", "deep/o3"}) write_bytes(outside / name, "outside");
  give_to(outside.path(), login_.user);
  for (const char* folder : {"t/m", "t/sub", "u/b"}) fs::create_directories(root_ / folder);
  write_bytes(root_ / "t" / "a.txt", "a");
  write_bytes(root_ / "t" / "sub" / "b.txt", "b");
  write_bytes(root_ / "u" / "c.txt", "c");
  give_to(root_, login_.user);
  const Mounted tmpfs = Mounted::tmpfs(
      root_ / "t" / "m", fmt::format("size=1m,mode=0755,uid={},gid={}", account->pw_uid, account->pw_gid));
  ASSERT_TRUE(tmpfs.done()) << "tmpfs: " << std::strerror(errno);
  for (const char* name : {"k1", "k2"}) write_bytes(root_ / "t" / "m" / name, "mounted");
  give_to(root_ / "t" / "m", login_.user);
  const Mounted bound = Mounted::bind(outside.path(), root_ / "u" / "b");
  ASSERT_TRUE(bound.done()) << "bind: " << std::strerror(errno);
  const auto mounted_before = files_under(root_ / "t" / "m");
  const auto outside_before = files_under(outside.path());
  const auto workspace_before = files_under(root_);
  const std::vector<std::pair<fs::path, fs::path>> cases{
      {root_ / "t", root_ / "t" / "m"},
      {root_ / "t" / "m", root_ / "t" / "m"},
      {root_ / "u", root_ / "u" / "b"},
      {root_ / "u" / "b", root_ / "u" / "b"},
  };
  for (const auto& [path, mount] : cases) {
    try {
      agent_call("remote_delete_path", {{"profileId", profile_}, {"path", path.string()}});
      ADD_FAILURE() << path << " was deleted";
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind, AppErrorKind::Validation) << path;
      EXPECT_EQ(error.message, "\"" + mount.string() + std::string(kMountPointTail)) << path;
    }
    EXPECT_EQ(files_under(root_ / "t" / "m"), mounted_before) << path;
    EXPECT_EQ(files_under(outside.path()), outside_before) << path;
    EXPECT_EQ(files_under(root_), workspace_before) << path;
  }
  agent_call("remote_delete_path", {{"profileId", profile_}, {"path", (root_ / "t" / "a.txt").string()}});
  agent_call("remote_delete_path", {{"profileId", profile_}, {"path", (root_ / "t" / "sub").string()}});
  EXPECT_FALSE(fs::exists(root_ / "t" / "a.txt"));
  EXPECT_FALSE(fs::exists(root_ / "t" / "sub"));
  EXPECT_EQ(files_under(root_ / "t" / "m"), mounted_before);
  EXPECT_EQ(files_under(outside.path()), outside_before);
}

// A backslash is a character of a name: a file and a folder whose names
// hold one (or are one) are written, read, listed, replaced and deleted as
// themselves, through the argument checks and the tools.
TEST_F(RemoteTools, BackslashesAreCharactersOfNames) {
  fs::create_directories(root_ / "pasta\\x");
  give_to(root_, login_.user);
  const std::vector<fs::path> paths{root_ / "a\\b.txt", root_ / "\\", root_ / "pasta\\x" / "c\\.txt",
                                    root_ / "pasta\\x" / "..\\d"};
  for (const fs::path& path : paths) (void)write_read_list_delete(path, path.string());
  EXPECT_EQ(agent_call("remote_list", {{"profileId", profile_}, {"path", (root_ / "pasta\\x").string()}})["total"], 0);
  agent_call("remote_delete_path", {{"profileId", profile_}, {"path", (root_ / "pasta\\x").string()}});
  EXPECT_FALSE(fs::exists(root_ / "pasta\\x"));
}

// A FIFO, a socket and a device, read or written over, answer that they are
// no ordinary file; a folder that it is a folder.
TEST_F(RemoteTools, OtherKindsOfFilesAnswerTheirOwnMessages) {
  ASSERT_EQ(::mkfifo((root_ / "fila").c_str(), 0666), 0);
  ASSERT_EQ(::mknod((root_ / "nulo").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  const BoundUnixSocket socket_file(root_ / "tomada");
  ASSERT_TRUE(socket_file.bound());
  fs::create_directories(root_ / "pasta");
  give_to(root_, login_.user);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"fila", std::string(kSpecialFile)},
      {"nulo", std::string(kSpecialFile)},
      {"tomada", std::string(kSpecialFile)},
      {"pasta", "Isso é uma pasta, não um arquivo."},
  };
  for (const auto& [name, message] : cases) {
    const std::string path = (root_ / name).string();
    const AppError read = failure("remote_read_text", {{"profileId", profile_}, {"path", path}});
    EXPECT_EQ(read.kind, AppErrorKind::Validation) << name;
    EXPECT_EQ(read.message, message) << name;
    const AppError written = failure("remote_write_text", {{"profileId", profile_}, {"path", path}, {"content", "x"}});
    EXPECT_EQ(written.message, message) << name;
  }
  EXPECT_TRUE(fs::is_fifo(root_ / "fila"));
  EXPECT_TRUE(fs::is_character_file(root_ / "nulo"));
  EXPECT_TRUE(fs::is_socket(root_ / "tomada"));
}

// Files of /proc and /sys report a size (0, or a page) that is not what they
// hold: a read gives what they hold.
TEST_F(RemoteTools, SystemFilesThatMisreportTheirSizeAreRead) {
  const std::vector<fs::path> files{"/proc/sys/kernel/ostype", "/proc/version", "/sys/devices/system/cpu/online",
                                    "/sys/kernel/mm/transparent_hugepage/enabled"};
  int read_some = 0;
  for (const fs::path& file : files) {
    if (!fs::exists(file)) continue;
    remote_root_ = file.parent_path().string();
    const std::string local = read_bytes(file);
    ASSERT_FALSE(local.empty()) << file;
    EXPECT_EQ(agent_call("remote_read_text", {{"profileId", profile_}, {"path", file.string()}})["content"], local)
        << file;
    ++read_some;
  }
  EXPECT_GE(read_some, 3);
}

// A name whose bytes are not UTF-8 is listed with U+FFFD in their place, the
// listing saying so; the agent's path with U+FFFD, which cannot reach it,
// answers why, and never makes another file beside it.
TEST_F(RemoteTools, NamesThatAreNotUtf8AreAnsweredClearly) {
  file("caf\xE9.txt", "latin-1");
  file("ok.txt", "ok");
  const Json listed = agent_call("remote_list", {{"profileId", profile_}, {"path", remote_root_}});
  EXPECT_EQ(listed["total"], 2);
  EXPECT_EQ(listed["notice"],
            "1 nome desta pasta tem bytes que não são UTF-8, mostrados como \"\xEF\xBF\xBD\": as ferramentas de "
            "arquivo não o alcançam por esse nome.");
  const std::string shown = (root_ / "caf\xEF\xBF\xBD.txt").string();
  const std::string explained = "\"" + shown +
                                "\" não foi encontrado. O caminho tem \"\xEF\xBF\xBD\", que as listagens mostram no "
                                "lugar de bytes que não são UTF-8: um nome com esses bytes não é alcançado pelas "
                                "ferramentas de arquivo.";
  for (const char* tool : {"remote_read_text", "remote_delete_path"}) {
    try {
      agent_call(tool, {{"profileId", profile_}, {"path", shown}});
      ADD_FAILURE() << tool << " succeeded";
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind, AppErrorKind::NotFound) << tool;
      EXPECT_EQ(error.message, explained) << tool;
    }
  }
  try {
    agent_call("remote_write_text", {{"profileId", profile_}, {"path", shown}, {"content", "x"}});
    ADD_FAILURE() << "written";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    EXPECT_EQ(error.message, "\"" + shown +
                                 "\" tem \"\xEF\xBF\xBD\", que as listagens mostram no lugar de bytes que não são "
                                 "UTF-8: a ferramenta não cria um arquivo com esse nome, que seria outro.");
  }
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"caf\xE9.txt", "ok.txt"}));
  EXPECT_EQ(read_bytes(root_ / "caf\xE9.txt"), "latin-1");
}

// A folder whose listing passes what one run's output keeps (16 MiB): the
// answer is a cut listing, marked as the others are, with the folder's own
// count of names.
TEST_F(RemoteTools, AListingPastTheOutputLimitIsMarkedCut) {
  constexpr int kNames = 120000;
  const fs::path big = root_ / "grande";
  fs::create_directories(big);
  for (int i = 0; i < kNames; ++i) {
    const std::string name = fmt::format("{:06}-{}", i, std::string(150, 'n'));
    const int fd = ::open((big / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  const Json listed = agent_call("remote_list", {{"profileId", profile_}, {"path", big.string()}});
  EXPECT_EQ(listed["total"], kNames);
  EXPECT_EQ(listed["truncated"], true);
  EXPECT_EQ(listed["entries"].size(), 300u);
  EXPECT_EQ(listed["notice"], fmt::format("Listagem cortada em 300 de {} itens para economizar contexto. Refine o "
                                          "caminho/prefixo para ver o restante.",
                                          kNames));
  for (const Json& entry : listed["entries"]) {
    EXPECT_EQ(entry["name"].get<std::string>().size(), 157u) << entry.dump();
    EXPECT_EQ(entry["kind"], "file");
  }
}

// Names a shell would take apart, each deleted and listed as the very name
// it is: the route quotes every byte.
TEST_F(RemoteTools, HostileNamesAreListedAndDeletedAsThemselves) {
  const std::vector<std::string> names{
      "new\nline", "it's", "-rf", "--", "$(touch pwned)", "`touch pwned`", "a;touch pwned", "* ?", " lead",
      "trail ", "\xff\xfe invalid", ".hidden", "..dots", "back\\slash", "tab\there", "\"quoted\"",
  };
  const fs::path folder = root_ / "h";
  fs::create_directories(folder);
  for (const std::string& name : names) write_bytes(folder / name, name);
  // A folder with such a name goes with its content.
  fs::create_directories(folder / "-r $(id)" / "in");
  write_bytes(folder / "-r $(id)" / "in" / "x", "x");
  give_to(root_, login_.user);

  const Json listed = run("remote_list", {{"profileId", profile_}, {"path", folder.string()}});
  std::set<std::string> seen;
  for (const Json& entry : listed["entries"]) seen.insert(entry["name"].get<std::string>());
  std::set<std::string> expected(names.begin(), names.end());
  expected.insert("-r $(id)");
  EXPECT_EQ(seen, expected);

  std::set<std::string> left = expected;
  for (const std::string& name : expected) {
    const std::string path = (folder / name).string();
    EXPECT_EQ(run("remote_delete_path", {{"profileId", profile_}, {"path", path}}), Json({{"deleted", path}}))
        << name;
    left.erase(name);
    std::set<std::string> now;
    for (const auto& entry : fs::directory_iterator(folder)) now.insert(entry.path().filename().string());
    EXPECT_EQ(now, left) << "after " << name;
  }
  // A folder whose name ends in a newline is entered and found to be itself.
  const fs::path trailing = root_ / "fim\n";
  fs::create_directories(trailing);
  write_bytes(trailing / "x", "x");
  give_to(root_, login_.user);
  EXPECT_EQ(run("remote_list", {{"profileId", profile_}, {"path", trailing.string()}})["total"], 1);
  run("remote_delete_path", {{"profileId", profile_}, {"path", (trailing / "x").string()}});
  EXPECT_FALSE(fs::exists(trailing / "x"));
  EXPECT_TRUE(fs::is_directory(trailing));

  EXPECT_FALSE(fs::exists(folder / "pwned"));
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
  EXPECT_FALSE(fs::exists(fs::path(login_.home) / "pwned"));
  // The session's probe found the shell.
  const auto probe = app_->state->get<SshSessionRegistry>()->sessions->read(
      [](const auto& entries) { return entries.at("s-main").shell_probe; });
  EXPECT_EQ(probe->usable, std::optional<bool>(true));
}

// An account limited to SFTP (ForceCommand internal-sftp) has no shell: its
// deletions and listings go the SFTP way, and work.
TEST_F(RemoteTools, AnSftpOnlyAccountIsServedByTheSftpWay) {
  QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT_NO_SETSTAT");
  SshdLogin sftp_only = login_;
  sftp_only.port = static_cast<std::uint16_t>(std::stoi(std::getenv("QV_TEST_SSH_PORT_NO_SETSTAT")));
  const std::string profile = add_ssh_profile("Somente SFTP");
  register_session("s-sftp-only", profile, "sftp-only", sftp_only);
  fs::create_directories(root_ / "arvore" / "sub");
  write_bytes(root_ / "arvore" / "sub" / "a.txt", "a");
  write_bytes(root_ / "arvore" / "b.txt", "bb");
  give_to(root_, login_.user);
  const Json listed = run("remote_list", {{"profileId", profile}, {"path", (root_ / "arvore").string()}}, "sftp-only");
  EXPECT_EQ(listed["total"], 2);
  const std::string path = (root_ / "arvore").string();
  EXPECT_EQ(run("remote_delete_path", {{"profileId", profile}, {"path", path}}, "sftp-only"), Json({{"deleted", path}}));
  EXPECT_FALSE(fs::exists(root_ / "arvore"));
  const auto probe = app_->state->get<SshSessionRegistry>()->sessions->read(
      [](const auto& entries) { return entries.at("s-sftp-only").shell_probe; });
  EXPECT_EQ(probe->usable, std::optional<bool>(false));
}

// Paths in a folder that is not there answer the plain not-found of the
// path, through the checks and the tools alike. A new name long enough that
// a temporary name beside it would pass the 255 bytes a name may have, and
// a path so long that one beside it would pass PATH_MAX, are written, read,
// listed and deleted like any other.
TEST_F(RemoteTools, MissingFoldersAnswerNotFoundAndLongNamesWork) {
  const std::string missing = (root_ / "falta" / "a.txt").string();
  const std::string missing_folder = (root_ / "falta" / "sub").string();
  const std::vector<std::pair<std::string, Json>> cases{
      {"remote_read_text", {{"profileId", profile_}, {"path", missing}}},
      {"remote_list", {{"profileId", profile_}, {"path", missing_folder}}},
      {"remote_delete_path", {{"profileId", profile_}, {"path", missing}}},
      {"remote_write_text", {{"profileId", profile_}, {"path", missing}, {"content", "x"}}},
  };
  for (const auto& [tool, arguments] : cases) {
    try {
      agent_call(tool, arguments);
      ADD_FAILURE() << tool << " succeeded";
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind, AppErrorKind::NotFound) << tool << ": " << error.message;
      EXPECT_EQ(error.message, "\"" + arguments["path"].get<std::string>() + "\" não foi encontrado.") << tool;
    }
  }
  EXPECT_FALSE(fs::exists(root_ / "falta"));

  // The folder of the last case ends 200 bytes short of PATH_MAX (4,096
  // bytes with its NUL): its file's temporary name would not fit beside it.
  fs::path deep = root_;
  while (deep.string().size() + 201 < 4096 - 200) deep /= std::string(200, 'p');
  deep /= std::string(4096 - 200 - 2 - deep.string().size(), 'q');
  fs::create_directories(deep);
  give_to(root_, login_.user);
  const std::vector<fs::path> long_ones{
      root_ / std::string(255, 'n'),
      root_ / (std::string(206, 'm') + ".txt"),
      deep / std::string(199, 'f'),
  };
  for (const fs::path& path : long_ones) {
    const std::string shown = path.string();
    ASSERT_LT(shown.size(), 4096u);
    const std::string label = fmt::format("a name of {} bytes in a path of {}", path.filename().string().size(),
                                          shown.size());
    // Nothing of the writes stays beside the file.
    for (const std::string& name : write_read_list_delete(path, label)) {
      EXPECT_EQ(name.find(".tervanel-tmp-"), std::string::npos) << label;
    }
  }
}

// An account whose login shell is fish, which reads neither "$$" nor
// "if ...; then", takes the shell route: each script reaches /bin/sh whole.
TEST_F(RemoteTools, AFishLoginShellTakesTheShellRoute) {
  QV_REQUIRE_SERVICE("QV_TEST_SSH_FISH_USER");
  const SshdLogin fish = sshd_fish_login();
  const std::string profile = add_ssh_profile("Fish");
  register_session("s-fish", profile, "fish", fish);
  struct Folder {
    fs::path path;
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } folder{fs::path(fish.home) / ("qv-tools-" + text::new_uuid_v4())};
  fs::create_directories(folder.path / "sub");
  write_bytes(folder.path / "a.txt", "a");
  write_bytes(folder.path / "sub" / "b.txt", "b");
  give_to(folder.path, fish.user);
  fs::permissions(folder.path / "a.txt", static_cast<fs::perms>(0640));
  const auto call = [&](const std::string& tool, Json arguments) {
    arguments["profileId"] = profile;
    arguments["_workspaceRoot"] = folder.path.string();
    return run(tool, std::move(arguments), "fish");
  };
  EXPECT_EQ(call("remote_list", {{"path", folder.path.string()}})["total"], 2);
  EXPECT_EQ(call("remote_read_text", {{"path", (folder.path / "a.txt").string()}})["content"], "a");
  call("remote_write_text", {{"path", (folder.path / "a.txt").string()}, {"content", "agente"}});
  EXPECT_EQ(read_bytes(folder.path / "a.txt"), "agente");
  EXPECT_EQ(static_cast<unsigned>(fs::status(folder.path / "a.txt").permissions()), 0640u);
  call("remote_write_text", {{"path", (folder.path / "novo.txt").string()}, {"content", "novo"}});
  EXPECT_EQ(read_bytes(folder.path / "novo.txt"), "novo");
  call("remote_delete_path", {{"path", (folder.path / "sub").string()}});
  EXPECT_FALSE(fs::exists(folder.path / "sub"));
  const auto probe = app_->state->get<SshSessionRegistry>()->sessions->read(
      [](const auto& entries) { return entries.at("s-fish").shell_probe; });
  EXPECT_EQ(probe->usable, std::optional<bool>(true));
}

TEST_F(RemoteTools, DeletesFoldersWithTheirContent) {
  fs::create_directories(root_ / "arvore" / "sub");
  write_bytes(root_ / "arvore" / "sub" / "a.txt", "a");
  give_to(root_, login_.user);
  const std::string path = (root_ / "arvore").string() + "/";
  EXPECT_EQ(run("remote_delete_path", {{"profileId", profile_}, {"path", path}}), Json({{"deleted", path}}));
  EXPECT_FALSE(fs::exists(root_ / "arvore"));
  EXPECT_EQ(failure("remote_delete_path", {{"profileId", profile_}, {"path", (root_ / "arvore").string()}}).kind,
            AppErrorKind::NotFound);

  // A link to a folder goes alone; the folder it names keeps its content.
  fs::create_directories(root_ / "alvo");
  write_bytes(root_ / "alvo" / "fica.txt", "f");
  fs::create_directory_symlink(root_ / "alvo", root_ / "atalho");
  give_to(root_, login_.user);
  run("remote_delete_path", {{"profileId", profile_}, {"path", (root_ / "atalho").string()}});
  EXPECT_FALSE(fs::is_symlink(root_ / "atalho"));
  EXPECT_TRUE(fs::exists(root_ / "alvo" / "fica.txt"));
}

TEST_F(RemoteTools, AFolderDeleteStoppedHalfWaySaysWhatWentAndPutsTheRestBack) {
  // A folder the SSH user may not change, below one it may.
  const fs::path tree = root_ / "meio";
  fs::create_directories(tree / "trancada");
  write_bytes(tree / "trancada" / "fica.txt", "f");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_bytes(tree / name, "x");
  give_to(root_, login_.user);
  (void)::lchown((tree / "trancada").c_str(), 0, 0);
  (void)::lchown((tree / "trancada" / "fica.txt").c_str(), 0, 0);
  const std::string path = tree.string();
  const AppError error = failure("remote_delete_path", {{"profileId", profile_}, {"path", path}});
  EXPECT_EQ(error.kind, AppErrorKind::PermissionDenied);
  // A folder's files go before its folders, so these three went first, and
  // the answer says so.
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_FALSE(fs::exists(tree / name)) << name;
  EXPECT_EQ(error.message, "Permissão negada ao acessar \"" + path + "/trancada/fica.txt\". Antes disso, 3 itens de \"" +
                               path + "\" já tinham sido excluídos.");
  // What is left is where it was, under its own names.
  EXPECT_EQ(read_bytes(tree / "trancada" / "fica.txt"), "f");
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    names.push_back(entry.path().lexically_relative(root_).string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"meio", "meio/trancada", "meio/trancada/fica.txt"}));
}

TEST_F(RemoteTools, FileToolsUseOnlyTheCallingWindowsSession) {
  const std::string elsewhere = add_ssh_profile("Outro");
  register_session("s-other", elsewhere, "workspace-1");
  const std::string database = create_db_profile(DbEngine::Sqlite);
  struct Case {
    std::string profile;
    std::string window;
    AppErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases{
      {database, "main", AppErrorKind::Validation, "Este perfil não é uma conexão SSH."},
      {elsewhere, "main", AppErrorKind::Validation,
       "Conecte este perfil SSH no Quorvalent e confirme o fingerprint antes de usar a IA."},
      {profile_, "workspace-1", AppErrorKind::Validation,
       "Conecte este perfil SSH no Quorvalent e confirme o fingerprint antes de usar a IA."},
      {"nenhum", "main", AppErrorKind::NotFound, "\"perfil\" não foi encontrado."},
  };
  for (const char* tool : {"remote_list", "remote_read_text", "remote_write_text", "remote_delete_path"}) {
    for (const Case& c : cases) {
      const AppError error =
          failure(tool, {{"profileId", c.profile}, {"path", root_.string()}, {"content", "x"}}, c.window);
      EXPECT_EQ(error.kind, c.kind) << tool << " " << c.message;
      EXPECT_EQ(error.message, c.message) << tool;
    }
  }
  EXPECT_TRUE(fs::exists(root_));
}

TEST_F(RemoteTools, CommandsRunInTheQuotedRootWithCutOutput) {
  const fs::path odd = root_ / "it's a -dir";
  fs::create_directories(odd);
  give_to(odd, login_.user);
  const Json pwd =
      run("remote_exec",
          {{"profileId", profile_}, {"command", "pwd; printf erro >&2; exit 2"}, {"_workspaceRoot", odd.string()}});
  EXPECT_EQ(pwd, Json({{"exitCode", 2}, {"stderr", "erro"}, {"stdout", odd.string() + "\n"}, {"truncated", false}}));

  // A root that cannot be entered: the answer says so and no command of
  // the list runs, here or in the login folder.
  const fs::path missing = root_ / "nada";
  const std::string mark = "qv-ran-" + text::new_uuid_v4();
  const AppError gone = failure("remote_exec", {{"profileId", profile_},
                                                {"command", "touch ran; touch \"$HOME/" + mark + "\""},
                                                {"_workspaceRoot", missing.string()}});
  EXPECT_EQ(gone.kind, AppErrorKind::NotFound);
  EXPECT_EQ(gone.message, "O workspace SSH confiável \"" + missing.string() +
                              "\" não existe mais ou não é uma pasta; o comando não foi executado.");
  EXPECT_FALSE(fs::exists(fs::path(login_.home) / mark));

  // A command the shell cannot read whole runs nothing of it, its first
  // line either, and the answer gives the shell's words.
  const AppError unreadable =
      failure("remote_exec", {{"profileId", profile_}, {"command", "touch first-line-ran\nif true"},
                              {"_workspaceRoot", root_.string()}});
  EXPECT_EQ(unreadable.kind, AppErrorKind::Validation);
  EXPECT_TRUE(unreadable.message.starts_with("O servidor não iniciou o comando no workspace SSH confiável. O "
                                             "servidor respondeu: "))
      << unreadable.message;
  EXPECT_NE(unreadable.message.find("Syntax error"), std::string::npos) << unreadable.message;
  EXPECT_FALSE(fs::exists(root_ / "first-line-ran"));

  struct Case {
    std::string command;
    std::size_t stdout_size;
    std::size_t stderr_size;
    bool truncated;
  };
  const std::vector<Case> cases{
      {"head -c 16384 /dev/zero | tr '\\0' a", 16384, 0, false},
      {"head -c 16385 /dev/zero | tr '\\0' a", 16384, 0, true},
      // "€" (three bytes) at offsets 16,383 to 16,385.
      {"head -c 16383 /dev/zero | tr '\\0' a; printf '\\342\\202\\254'", 16383, 0, true},
      {"head -c 16382 /dev/zero | tr '\\0' a; printf '\\342\\202\\254\\342\\202\\254'", 16382, 0, true},
      {"head -c 3145728 /dev/zero | tr '\\0' e >&2; printf 0123456789", 10, 16384, true},
      // Past what the channel keeps (1 MiB): still one cut answer.
      {"head -c 2097152 /dev/zero | tr '\\0' o", 16384, 0, true},
  };
  for (const Case& c : cases) {
    const Json out = exec(c.command);
    EXPECT_EQ(out["stdout"].get<std::string>().size(), c.stdout_size) << c.command;
    EXPECT_EQ(out["stderr"].get<std::string>().size(), c.stderr_size) << c.command;
    EXPECT_EQ(out["truncated"], c.truncated) << c.command;
    EXPECT_EQ(out.contains("notice"), c.truncated) << c.command;
    EXPECT_EQ(out["exitCode"], 0) << c.command;
  }
  EXPECT_EQ(exec("head -c 16385 /dev/zero | tr '\\0' a")["notice"],
            "Saída cortada para economizar contexto. Se precisar de mais, filtre no próprio comando (grep, head, "
            "tail).");
}

TEST_F(RemoteTools, CommandsReachOnlyTheCallingWindowsSession) {
  const std::string elsewhere = add_ssh_profile("Outro");
  register_session("s-other", elsewhere, "workspace-1");
  for (const auto& [profile, window] : std::vector<std::pair<std::string, std::string>>{
           {elsewhere, "main"}, {profile_, "workspace-1"}, {profile_, ""}, {"nenhum", "main"}}) {
    const AppError error = failure(
        "remote_exec", {{"profileId", profile}, {"command", "true"}, {"_workspaceRoot", root_.string()}}, window);
    EXPECT_EQ(error.message, "Conecte este perfil SSH no Quorvalent antes de executar comandos pela IA.") << window;
  }
  for (const char* member : {"profileId", "command", "_workspaceRoot"}) {
    Json arguments{{"profileId", profile_}, {"command", "true"}, {"_workspaceRoot", root_.string()}};
    arguments.erase(member);
    EXPECT_EQ(failure("remote_exec", arguments).message, fmt::format("A ferramenta exige o campo {}.", member));
  }
}

// Whether the process whose id the file holds still runs on the server.
bool remote_process_alive(const fs::path& pid_file) {
  const std::string pid = read_bytes(pid_file);
  return !pid.empty() && ::kill(std::stoi(pid), 0) == 0;
}

TEST_F(RemoteTools, ACommandPastItsLimitOrDroppedIsStoppedOnTheServer) {
  // One second of the limit lasts 300 ms here.
  override_wait("ssh.exec.second", std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  const AppError late = failure("remote_exec", {{"profileId", profile_},
                                                {"command", "echo $$ > slow.pid; exec sleep 60"},
                                                {"_workspaceRoot", root_.string()},
                                                {"timeoutSeconds", 2}});
  EXPECT_EQ(late.kind, AppErrorKind::Timeout);
  EXPECT_EQ(late.message, "O servidor não respondeu a tempo.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(eventually([&] { return fs::exists(root_ / "slow.pid") && !remote_process_alive(root_ / "slow.pid"); }));

  CancellationToken dropped;
  auto pending = std::async(std::launch::async, [&] {
    try {
      run("remote_exec",
          {{"profileId", profile_},
           {"command", "echo $$ > drop.pid; exec sleep 60"},
           {"_workspaceRoot", root_.string()}},
          "main", dropped);
    } catch (const AppError& error) {
      return error.kind;
    }
    return AppErrorKind::Internal;
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "drop.pid") && remote_process_alive(root_ / "drop.pid"); }));
  dropped.cancel();
  EXPECT_EQ(pending.get(), AppErrorKind::Canceled);
  EXPECT_TRUE(eventually([&] { return !remote_process_alive(root_ / "drop.pid"); }));
}

TEST_F(RemoteTools, TheTimeLimitReadsOnlyNonNegativeIntegers) {
  // A sleep of 1.5 "seconds" against the clamped limits, a second lasting 400 ms.
  override_wait("ssh.exec.second", std::chrono::milliseconds(400));
  struct Case {
    Json timeout;  // null: member left out
    bool finishes;
  };
  const std::vector<Case> cases{
      {Json(0), false}, {Json(1), false},  {Json(5), true},   {Json(500), true},
      {Json(-5), true}, {Json(2.5), true}, {Json("1"), true}, {Json(nullptr), true},
  };
  for (const Case& c : cases) {
    Json extra = Json::object();
    if (!c.timeout.is_null()) extra["timeoutSeconds"] = c.timeout;
    try {
      const Json out = exec("sleep 0.6; echo fim", extra);
      EXPECT_TRUE(c.finishes) << c.timeout.dump();
      EXPECT_EQ(out["stdout"], "fim\n");
    } catch (const AppError& error) {
      EXPECT_FALSE(c.finishes) << c.timeout.dump();
      EXPECT_EQ(error.kind, AppErrorKind::Timeout);
    }
  }
}

}  // namespace
}  // namespace qv::test
