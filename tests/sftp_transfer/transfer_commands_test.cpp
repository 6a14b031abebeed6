// Uploads, downloads and cancellation through the commands, against the real
// sshd. The server runs on this machine, so the remote side is also checked
// through the local file system.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "../sftp/session_app.h"
#include "../sftp/sftp_fixture.h"
#include "app/application.h"
#include "json/json.h"
#include "platform/fake_host.h"
#include "runtime/main_thread.h"
#include "runtime/task_pool.h"
#include "runtime/waits.h"
#include "sftp_transfer/transfers.h"
#include "shell/dispatcher.h"
#include "shell/startup.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"
#include "support/file_modes.h"
#include "support/open_watcher.h"
#include "support/services.h"
#include "support/unprivileged_user.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

using test::Answer;

// Bytes that differ at every offset modulo a prime, so a misplaced or
// repeated piece shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return out;
}

class Transfers : public test::WithSessionApp<test::SftpFolder> {
 protected:
  void SetUp() override {
    WithSessionApp::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    local_ = dir_.path() / "local";
    fs::create_directories(local_);
  }

  // The "sftp://transfer" payloads, grouped by transfer id in arrival order.
  std::vector<Json> transfer_events() const {
    std::vector<Json> out;
    for (const auto& event : host_.events()) {
      if (event.name != "sftp://transfer") continue;
      EXPECT_EQ(event.window, "main");
      out.push_back(event.payload);
    }
    return out;
  }
  std::map<std::string, std::vector<std::string>> phases_by_transfer() const {
    std::map<std::string, std::vector<std::string>> out;
    for (const Json& event : transfer_events()) {
      out[event["transferId"].get<std::string>()].push_back(event["phase"].get<std::string>());
    }
    return out;
  }
  // Every transfer went queued, progress..., then exactly one final phase,
  // with non-decreasing progress counts.
  void expect_well_formed_transfers() const {
    std::map<std::string, std::uint64_t> last;
    for (const auto& [id, phases] : phases_by_transfer()) {
      ASSERT_GE(phases.size(), 2u) << id;
      EXPECT_EQ(phases.front(), "queued") << id;
      const std::set<std::string> finals{"completed", "failed", "canceled"};
      EXPECT_TRUE(finals.contains(phases.back())) << id << " ended with " << phases.back();
      for (std::size_t i = 1; i + 1 < phases.size(); ++i) EXPECT_EQ(phases[i], "progress") << id;
    }
    for (const Json& event : transfer_events()) {
      if (event["phase"] != "progress") continue;
      const auto n = event["transferredBytes"].get<std::uint64_t>();
      auto& previous = last[event["transferId"].get<std::string>()];
      EXPECT_GE(n, previous);
      previous = n;
    }
  }
  // Leftover temporary or backup names in a folder.
  static std::vector<std::string> working_files(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".quorvalent-") != std::string::npos || name.find(".tervanel-tmp-") != std::string::npos) {
        out.push_back(name);
      }
    }
    return out;
  }
  // Cancels the transfer of `file_name` on its first progress event, from
  // the emitting thread, so the cancel lands between two pieces.
  void cancel_on_first_progress(const std::string& file_name) {
    on_event_ = [this, file_name](const FakeHost::Event& event) {
      if (event.name == "sftp://transfer" && event.payload["phase"] == "progress" &&
          event.payload["fileName"] == file_name && !cancel_sent_.exchange(true)) {
        EXPECT_TRUE(
            app_->state->get<TransferRegistry>()->cancel(event.payload["transferId"].get<std::string>(), "main"));
      }
    };
  }

  // The phases of the transfer of `file_name`, whatever window it reported to.
  std::vector<std::string> phases_of(const std::string& file_name) const {
    std::vector<std::string> out;
    for (const auto& event : host_.events()) {
      if (event.name == "sftp://transfer" && event.payload["fileName"] == file_name) {
        out.push_back(event.payload["phase"].get<std::string>());
      }
    }
    return out;
  }

  test::TempDir dir_;
  std::atomic<bool> cancel_sent_{false};
  fs::path local_;
};

class CancelingTransfers : public Transfers {
 protected:
  void SetUp() override {
    cancel_on_first_progress(canceled_name());
    Transfers::SetUp();
  }
  virtual std::string canceled_name() const { return "big.bin"; }
};

using test::mode_of;
using test::ScopedUmask;

// A remote file of `mode`, owned by the server's user (who reads it).
void put_remote(const std::string& path, std::string_view bytes, mode_t mode, const struct stat& owner) {
  write_file(path, bytes);
  ASSERT_EQ(::chown(path.c_str(), owner.st_uid, owner.st_gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST_F(Transfers, ADownloadKeepsTheRemoteFilesPrivacy) {
  struct stat owner {};
  ASSERT_EQ(::stat(base_.c_str(), &owner), 0);
  const fs::path target = local_ / "baixado";
  const auto download = [&](const std::string& name) {
    EXPECT_EQ(ok("sftp_download_file", {{"sessionId", session_}, {"remotePath", path(name)}, {"localPath", target.string()}}),
              nullptr);
  };
  // A new file: the remote's bits under the umask, never wider.
  for (const mode_t remote : {mode_t{0600}, mode_t{0640}, mode_t{0755}}) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
      SCOPED_TRACE(testing::Message() << std::oct << remote << " under " << mask);
      put_remote(path("m"), "conteúdo", remote, owner);
      std::error_code ec;
      fs::remove(target, ec);
      const ScopedUmask umask(mask);
      download("m");
      EXPECT_EQ(mode_of(target), remote & ~mask);
      EXPECT_EQ(read_file(target), "conteúdo");
    }
  }
  // An existing file keeps its own.
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0644}, mode_t{0755}}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    put_remote(path("m"), "novo", 0600, owner);
    write_file(target, "velho");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    download("m");
    EXPECT_EQ(mode_of(target), mode);
    EXPECT_EQ(read_file(target), "novo");
  }
}

TEST_F(Transfers, AnotherLocalUserOpensNoDownloadsWorkingFile) {
  QV_REQUIRE_WATCHING_USER();
  struct stat owner {};
  ASSERT_EQ(::stat(base_.c_str(), &owner), 0);
  put_remote(path("chave"), std::string(4096, 'k'), 0600, owner);
  const fs::path watched = local_ / "watched";
  fs::create_directories(watched);
  const fs::path target = watched / "id_ed25519";
  const ScopedUmask umask(022);
  constexpr int kDownloads = 500;
  test::expect_watcher_opens_nothing(watched, local_ / "scratch", kDownloads, kDownloads, [&](int) {
    // A new file each time: the one that takes the remote's 0600.
    std::error_code ec;
    fs::remove(target, ec);
    ok("sftp_download_file", {{"sessionId", session_}, {"remotePath", path("chave")}, {"localPath", target.string()}});
  });
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(Transfers, FilesOfEverySizeRoundTripByteForByte) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kTransferPiece + 1, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::string bytes = pattern(size);
    const std::string name = "f" + std::to_string(size) + ".bin";
    write_file(local_ / name, bytes);
    EXPECT_EQ(ok("sftp_upload_path", {{"sessionId", session_}, {"localPath", (local_ / name).string()},
                                      {"remoteDir", base_ + "/"}, {"targetName", nullptr}})
                  .dump(),
              R"({"filesUploaded":1,"dirsCreated":0})");
    EXPECT_EQ(read_file(path(name)), bytes);

    const fs::path back = local_ / ("back-" + name);
    EXPECT_EQ(ok("sftp_download_file", {{"sessionId", session_}, {"remotePath", path(name)}, {"localPath", back.string()}}),
              nullptr);
    EXPECT_EQ(read_file(back), bytes);
  }
  EXPECT_TRUE(working_files(local_).empty());
  EXPECT_TRUE(working_files(base_).empty());
  expect_well_formed_transfers();
  // Empty files move without a progress event; the others end on their size.
  for (const auto& [id, phases] : phases_by_transfer()) EXPECT_EQ(phases.back(), "completed");
  std::map<std::string, std::uint64_t> last_progress;
  for (const Json& event : transfer_events()) {
    if (event["phase"] == "progress") last_progress[event["fileName"]] = event["transferredBytes"];
  }
  EXPECT_FALSE(last_progress.contains("f0.bin"));
  EXPECT_EQ(last_progress["f131073.bin"], kTransferPiece + 1);
  EXPECT_EQ(last_progress["back-f3145728.bin"], 3u << 20);
}

TEST_F(Transfers, ThrottleKeepsOnlyFirstAndFinalProgressWithinTheInterval) {
  override_wait("sftp.transfer.progress", std::chrono::hours(1));
  write_file(path("t.bin"), pattern(std::size_t{3} << 20));
  ok("sftp_download_file", {{"sessionId", session_}, {"remotePath", path("t.bin")}, {"localPath", (local_ / "t.bin").string()}});
  override_wait("sftp.transfer.progress", std::chrono::milliseconds(0));
  ok("sftp_download_file", {{"sessionId", session_}, {"remotePath", path("t.bin")}, {"localPath", (local_ / "u.bin").string()}});

  std::map<std::string, std::vector<std::uint64_t>> progress;
  for (const Json& event : transfer_events()) {
    if (event["phase"] == "progress") progress[event["fileName"]].push_back(event["transferredBytes"]);
  }
  EXPECT_EQ(progress["t.bin"], (std::vector<std::uint64_t>{kTransferPiece, 3u << 20}));
  ASSERT_EQ(progress["u.bin"].size(), (3u << 20) / kTransferPiece) << "one per piece without the throttle";
  EXPECT_EQ(progress["u.bin"].back(), 3u << 20);
}

TEST_F(Transfers, FolderUploadCreatesTheTreeAndSkipsLinksAndSpecialFiles) {
  const fs::path tree = local_ / "tree";
  fs::create_directories(tree / "a" / "deep");
  fs::create_directories(tree / "b");
  fs::create_directories(tree / "empty");
  write_file(tree / "top.txt", "top");
  write_file(tree / "a" / "deep" / "x.txt", pattern(200'000));
  write_file(tree / "b" / "y.txt", "");
  fs::create_symlink("/etc/passwd", tree / "link.txt");
  fs::create_directory_symlink("/etc", tree / "dirlink");
  ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);

  const Json summary = ok("sftp_upload_path", {{"sessionId", session_}, {"localPath", tree.string()},
                                               {"remoteDir", base_}, {"targetName", "ignored"}});
  EXPECT_EQ(summary.dump(), R"({"filesUploaded":3,"dirsCreated":5})");
  EXPECT_EQ(read_file(path("tree/top.txt")), "top");
  EXPECT_EQ(read_file(path("tree/a/deep/x.txt")), pattern(200'000));
  EXPECT_EQ(read_file(path("tree/b/y.txt")), "");
  EXPECT_TRUE(fs::is_directory(path("tree/empty")));
  for (const char* skipped : {"tree/link.txt", "tree/dirlink", "tree/pipe"}) EXPECT_FALSE(exists(skipped)) << skipped;
  EXPECT_TRUE(working_files(base_).empty());

  // Every file was queued before any byte moved.
  const auto events = transfer_events();
  ASSERT_GE(events.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(events[i]["phase"], "queued");
  expect_well_formed_transfers();
  EXPECT_EQ(phases_by_transfer().size(), 3u);

  // Uploading again reuses the folders and replaces the files.
  write_file(tree / "top.txt", "novo");
  EXPECT_EQ(ok("sftp_upload_path", {{"sessionId", session_}, {"localPath", tree.string()}, {"remoteDir", base_}}).dump(),
            R"({"filesUploaded":3,"dirsCreated":5})");
  EXPECT_EQ(read_file(path("tree/top.txt")), "novo");
}

TEST_F(Transfers, UploadRefusals) {
  write_file(local_ / "a.txt", "a");
  put("tree", "a file in the folder's place");
  fs::create_directories(local_ / "tree");
  ASSERT_EQ(::mkfifo((local_ / "fifo").c_str(), 0600), 0);
  folder("locked");
  sftp_->setstat(path("locked"), SftpAttributes{.permissions = 0555});

  struct Case {
    std::string local;
    std::string remote_dir;
    AppErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases{
      {(local_ / "..").string(), base_, AppErrorKind::Validation, "Caminho local inválido."},
      {"/", base_, AppErrorKind::Validation, "Caminho local inválido."},
      {(local_ / "tree").string(), base_, AppErrorKind::Validation,
       "\"" + path("tree") + "\" já existe no servidor e não é uma pasta."},
      {(local_ / "missing.txt").string(), base_, AppErrorKind::NotFound, "\"arquivo\" não foi encontrado."},
      {(local_ / "fifo").string(), base_, AppErrorKind::Validation, "Só é possível enviar arquivos comuns e pastas."},
      {(local_ / "a.txt").string(), path("locked"), AppErrorKind::PermissionDenied, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local + " -> " + c.remote_dir);
    const Json error = refused("sftp_upload_path", {{"sessionId", session_}, {"localPath", c.local}, {"remoteDir", c.remote_dir}});
    EXPECT_EQ(error["kind"], std::string(wire_name(c.kind)));
    if (!c.message.empty()) {
      EXPECT_EQ(error["message"], c.message);
    }
  }
  // Only the file that reached the server had a transfer, and it failed.
  const auto phases = phases_by_transfer();
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_EQ(phases.begin()->second, (std::vector<std::string>{"queued", "failed"}));
  EXPECT_EQ(transfer_events().back()["code"], "permission_denied");
  EXPECT_TRUE(names("locked").empty());
}

TEST_F(Transfers, FolderUploadFailureEndsEveryQueuedFile) {
  const fs::path tree = local_ / "many";
  fs::create_directories(tree);
  for (int i = 0; i < 8; ++i) write_file(tree / ("f" + std::to_string(i)), pattern(1000));
  folder("many");
  folder("many/f3");  // a folder where a file should go: that file's rename fails

  const Json error = refused("sftp_upload_path", {{"sessionId", session_}, {"localPath", tree.string()}, {"remoteDir", base_}});
  EXPECT_EQ(error["kind"], "internal");
  const auto phases = phases_by_transfer();
  EXPECT_EQ(phases.size(), 8u);
  std::size_t failed = 0;
  for (const auto& [id, list] : phases) {
    EXPECT_EQ(list.front(), "queued");
    const std::string& last = list.back();
    EXPECT_TRUE(last == "completed" || last == "failed" || last == "canceled") << last;
    failed += last == "failed";
  }
  EXPECT_EQ(failed, 1u);
  EXPECT_TRUE(working_files(base_).empty());
}

TEST_F(Transfers, DownloadTargetsThatAreRefusedOrReplaced) {
  write_file(path("new.txt"), "new content");
  fs::create_directories(local_ / "folder" / "inside");
  write_file(local_ / "victim.txt", "must stay");
  fs::create_symlink(local_ / "victim.txt", local_ / "link.txt");
  write_file(local_ / "old.txt", "old");

  struct Case {
    std::string local;
    std::string message;  // empty: success
    bool queued;
  };
  const std::vector<Case> cases{
      {(local_ / "folder").string(), "O destino local é uma pasta.", true},
      {"", "O nome do arquivo de destino é inválido.", false},
      {(local_ / "..").string(), "O nome do arquivo de destino é inválido.", false},
      {"solto.txt", "A pasta local de destino não existe.", true},
      {(local_ / "nope" / "a.txt").string(), "A pasta local de destino não existe.", true},
      {(local_ / "link.txt").string(), "", true},
      {(local_ / "old.txt").string(), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    const std::size_t before = transfer_events().size();
    const Answer answer =
        call("sftp_download_file", {{"sessionId", session_}, {"remotePath", path("new.txt")}, {"localPath", c.local}});
    EXPECT_EQ(answer.ok, c.message.empty()) << answer.value.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(answer.value["message"], c.message);
    }
    const auto events = transfer_events();
    EXPECT_EQ(events.size() > before, c.queued);
    if (c.queued) {
      EXPECT_EQ(events.back()["phase"], c.message.empty() ? "completed" : "failed");
    }
  }
  EXPECT_TRUE(fs::is_directory(local_ / "folder" / "inside")) << "the folder was not moved aside";
  EXPECT_EQ(read_file(local_ / "victim.txt"), "must stay") << "nothing was written through the link";
  EXPECT_FALSE(fs::is_symlink(local_ / "link.txt"));
  EXPECT_EQ(read_file(local_ / "link.txt"), "new content");
  EXPECT_EQ(read_file(local_ / "old.txt"), "new content");
  EXPECT_TRUE(working_files(local_).empty());
}

TEST_F(Transfers, DownloadOfAnUnreadableRemoteFileFailsWithPermissionDenied) {
  put("secret.txt", "x", 0000);
  write_file(local_ / "secret.txt", "previous");
  const Json error = refused("sftp_download_file", {{"sessionId", session_}, {"remotePath", path("secret.txt")},
                                                    {"localPath", (local_ / "secret.txt").string()}});
  EXPECT_EQ(error["kind"], "permission_denied");
  EXPECT_EQ(error["message"], "Permissão negada ao acessar \"" + path("secret.txt") + "\".");
  EXPECT_EQ(read_file(local_ / "secret.txt"), "previous");
  EXPECT_EQ(transfer_events().back()["code"], "permission_denied");
  EXPECT_TRUE(working_files(local_).empty());
}

TEST_F(Transfers, FolderDownloadRecreatesTheTreeInListingOrder) {
  folder("app");
  folder("app/a");
  folder("app/b");
  folder("app/empty");
  put("app/a/one.txt", pattern(150'000));
  put("app/c.txt", "c");
  put("app/b/two.txt", "");
  sftp_->symlink(path("app/c.txt"), path("app/link"));
  fs::create_directories(local_ / "app");
  write_file(local_ / "app" / "keep.txt", "mine");

  const Json summary = ok("sftp_download_path", {{"sessionId", session_}, {"remotePath", path("app") + "/"},
                                                 {"localDir", local_.string()}});
  EXPECT_EQ(summary.dump(), R"({"filesDownloaded":3,"filesFailed":0,"dirsCreated":4})");
  EXPECT_EQ(read_file(local_ / "app" / "a" / "one.txt"), pattern(150'000));
  EXPECT_EQ(read_file(local_ / "app" / "c.txt"), "c");
  EXPECT_EQ(read_file(local_ / "app" / "b" / "two.txt"), "");
  EXPECT_TRUE(fs::is_directory(local_ / "app" / "empty"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(local_ / "app" / "link")));
  EXPECT_EQ(read_file(local_ / "app" / "keep.txt"), "mine");

  const auto events = transfer_events();
  ASSERT_GE(events.size(), 3u);
  std::vector<std::string> queued;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["phase"], "queued");
    queued.push_back(events[i]["sourcePath"]);
  }
  for (const auto& source : queued) EXPECT_EQ(source.find("//"), std::string::npos) << source;
  expect_well_formed_transfers();

  // A single file lands under its own name.
  EXPECT_EQ(ok("sftp_download_path", {{"sessionId", session_}, {"remotePath", path("app/c.txt")}, {"localDir", local_.string()}})
                .dump(),
            R"({"filesDownloaded":1,"filesFailed":0,"dirsCreated":0})");
  EXPECT_EQ(read_file(local_ / "c.txt"), "c");
}

TEST_F(Transfers, FolderDownloadCountsFailedFilesAndRefusesBadNames) {
  folder("mix");
  put("mix/a.txt", "a");
  put("mix/b.txt", "b", 0000);
  put("mix/c.txt", "c");
  fs::create_directories(local_ / "mix" / "c.txt");  // a folder in a file's place
  EXPECT_EQ(ok("sftp_download_path", {{"sessionId", session_}, {"remotePath", path("mix")}, {"localDir", local_.string()}})
                .dump(),
            R"({"filesDownloaded":1,"filesFailed":2,"dirsCreated":1})");
  EXPECT_EQ(read_file(local_ / "mix" / "a.txt"), "a");
  EXPECT_TRUE(fs::is_directory(local_ / "mix" / "c.txt"));

  struct Case {
    std::string remote;
    std::string local_dir;
    std::string message;
  };
  const std::vector<Case> cases{
      {"///", local_.string(), "Caminho remoto inválido."},
      {path("mix"), (local_ / "nope").string(), "A pasta local de destino não existe."},
      {base_ + "/..", local_.string(), "O caminho local de destino é inválido."},
      {base_ + "/C:x", local_.string(), "O caminho local de destino é inválido."},
  };
  for (const Case& c : cases) {
    const Json error = refused("sftp_download_path", {{"sessionId", session_}, {"remotePath", c.remote}, {"localDir", c.local_dir}});
    EXPECT_EQ(error["message"], c.message) << c.remote;
  }
  // A link planted where a folder of the tree goes is not followed.
  folder("tree");
  folder("tree/sub");
  put("tree/sub/x.txt", "x");
  fs::create_directories(local_ / "tree");
  fs::create_directories(local_ / "elsewhere");
  fs::create_directory_symlink(local_ / "elsewhere", local_ / "tree" / "sub");
  EXPECT_EQ(refused("sftp_download_path", {{"sessionId", session_}, {"remotePath", path("tree")}, {"localDir", local_.string()}})["message"],
            "O caminho local de destino é inválido.");
  EXPECT_TRUE(fs::is_empty(local_ / "elsewhere"));
}

TEST_F(Transfers, DownloadWithPathKeepsTheRootFolderName) {
  folder("proj");
  folder("proj/src");
  put("proj/src/main.rs", "fn main() {}");
  const Json target = ok("sftp_download_file_with_path", {{"sessionId", session_}, {"remoteRoot", path("proj")},
                                                          {"remotePath", path("proj/./src//main.rs")},
                                                          {"localDir", local_.string()}});
  EXPECT_EQ(target, (local_ / "proj" / "src" / "main.rs").string());
  EXPECT_EQ(read_file(local_ / "proj" / "src" / "main.rs"), "fn main() {}");
  EXPECT_EQ(refused("sftp_download_file_with_path", {{"sessionId", session_}, {"remoteRoot", "/"},
                                                     {"remotePath", path("proj/src/main.rs")}, {"localDir", "/nao/existe"}})["message"],
            "A pasta local de destino não existe.");
}

TEST_F(Transfers, SessionsAndTransfersBelongToTheirWindow) {
  const Json args{{"sessionId", session_}, {"remotePath", path("x")}, {"localPath", (local_ / "x").string()}};
  const Answer other = call("sftp_download_file", args, "other");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value["kind"], "permission_denied");
  EXPECT_EQ(refused("sftp_download_path", {{"sessionId", "nenhuma"}, {"remotePath", "/"}, {"localDir", ""}})["kind"],
            "not_found");

  const TransferOwner owner{app_->state->get<TransferRegistry>(), app_->event_sink(), "main", session_};
  auto held = new_transfer_record(owner, TransferDirection::Download, "x", 1, "/r", "/l");
  const Json cancel{{"transferId", held->transfer_id()}};
  const Answer foreign = call("sftp_cancel_transfer", cancel, "other");
  EXPECT_FALSE(foreign.ok);
  EXPECT_EQ(foreign.value["kind"], "permission_denied");
  EXPECT_FALSE(held->cancel_requested());
  EXPECT_EQ(ok("sftp_cancel_transfer", cancel), true);
  EXPECT_TRUE(held->cancel_requested());
  held.reset();
  EXPECT_EQ(ok("sftp_cancel_transfer", cancel), false);
  EXPECT_EQ(call("sftp_cancel_transfer", Json::object()).value.get<std::string>(),
            "invalid args `transferId` for command `sftp_cancel_transfer`: command sftp_cancel_transfer missing required key transferId");
}

TEST_F(CancelingTransfers, CanceledDownloadLeavesTheTargetAndNoTemporaryFile) {
  write_file(path("big.bin"), pattern(std::size_t{2} << 20));
  write_file(local_ / "big.bin", "previous");
  const Json error = refused("sftp_download_file", {{"sessionId", session_}, {"remotePath", path("big.bin")},
                                                    {"localPath", (local_ / "big.bin").string()}});
  EXPECT_EQ(error["kind"], "canceled");
  EXPECT_EQ(error["message"], "Transferência cancelada.");
  EXPECT_EQ(read_file(local_ / "big.bin"), "previous");
  EXPECT_TRUE(working_files(local_).empty());
  EXPECT_EQ(transfer_events().back()["phase"], "canceled");
  expect_well_formed_transfers();
}

TEST_F(CancelingTransfers, CanceledUploadLeavesNoTemporaryFile) {
  write_file(local_ / "big.bin", pattern(std::size_t{2} << 20));
  const Json error = refused("sftp_upload_path", {{"sessionId", session_}, {"localPath", (local_ / "big.bin").string()},
                                                  {"remoteDir", base_}});
  EXPECT_EQ(error["kind"], "canceled");
  EXPECT_FALSE(exists("big.bin"));
  EXPECT_TRUE(working_files(base_).empty());
  EXPECT_EQ(transfer_events().back()["phase"], "canceled");
}

TEST_F(CancelingTransfers, OneCanceledFileOfAFolderDoesNotStopTheOthersNorCount) {
  folder("dl");
  put("dl/big.bin", pattern(std::size_t{1} << 20));
  put("dl/small.txt", "s");
  const fs::path up = local_ / "up";
  fs::create_directories(up);
  write_file(up / "other.txt", "o");

  EXPECT_EQ(ok("sftp_download_path", {{"sessionId", session_}, {"remotePath", path("dl")}, {"localDir", local_.string()}})
                .dump(),
            R"({"filesDownloaded":1,"filesFailed":0,"dirsCreated":1})");
  EXPECT_FALSE(fs::exists(local_ / "dl" / "big.bin"));
  EXPECT_EQ(read_file(local_ / "dl" / "small.txt"), "s");

  cancel_sent_ = false;
  write_file(up / "big.bin", pattern(std::size_t{1} << 20));
  EXPECT_EQ(ok("sftp_upload_path", {{"sessionId", session_}, {"localPath", up.string()}, {"remoteDir", base_}}).dump(),
            R"({"filesUploaded":1,"dirsCreated":1})");
  EXPECT_EQ(read_file(path("up/other.txt")), "o");
  EXPECT_FALSE(exists("up/big.bin"));
  EXPECT_TRUE(working_files(base_).empty());
  expect_well_formed_transfers();
}

// A FIFO is refused before its OPEN, which would hold the server's one
// thread, and with it every later request of the session, until someone
// wrote to it. The session answers the next request at once.
TEST_F(Transfers, DownloadOfAFifoIsRefusedBeforeItsOpen) {
  const std::string fifo = make_fifo("pipe");
  const auto started = std::chrono::steady_clock::now();
  const Answer result = start("sftp_download_file", {{"sessionId", session_}, {"remotePath", fifo},
                                                     {"localPath", (local_ / "pipe").string()}})
                            .get();
  const bool server_held_open = release_fifo_reader(fifo);
  EXPECT_FALSE(server_held_open) << "the FIFO was opened";
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.value["kind"], "validation") << result.value.dump();
  EXPECT_EQ(result.value["message"], "Isso é uma pasta, não um arquivo.");
  EXPECT_EQ(phases_of("pipe"), (std::vector<std::string>{"queued", "failed"}));
  EXPECT_FALSE(fs::exists(local_ / "pipe"));
  EXPECT_TRUE(working_files(local_).empty());

  put("after.txt", "after");
  EXPECT_EQ(ok("sftp_download_file", {{"sessionId", session_}, {"remotePath", path("after.txt")},
                                      {"localPath", (local_ / "after.txt").string()}}),
            nullptr);
  EXPECT_EQ(read_file(local_ / "after.txt"), "after");
  // Within a fraction of the 10 s that a held request would wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Files of a folder download cancelled while they wait for their turn end
// canceled without being opened, and only real failures are counted. The
// cancelled one here is a FIFO: opening it would hold the server.
TEST_F(Transfers, QueuedFilesCancelledBeforeTheirTurnAreNeverOpenedNorCounted) {
  folder("mix");
  put("mix/a.txt", "a");
  put("mix/b.txt", "b");
  put("mix/c.txt", "c");
  put("mix/locked.txt", "l", 0000);
  const std::string fifo = make_fifo("mix/pipe");
  on_event_ = [this](const FakeHost::Event& event) {
    if (event.name == "sftp://transfer" && event.payload["phase"] == "queued" && event.payload["fileName"] == "pipe") {
      EXPECT_TRUE(app_->state->get<TransferRegistry>()->cancel(event.payload["transferId"].get<std::string>(), "main"));
    }
  };
  const Json summary =
      ok("sftp_download_path", {{"sessionId", session_}, {"remotePath", path("mix")}, {"localDir", local_.string()}});
  const bool server_held_open = release_fifo_reader(fifo);
  on_event_ = nullptr;
  EXPECT_EQ(summary.dump(), R"({"filesDownloaded":3,"filesFailed":1,"dirsCreated":1})");
  EXPECT_FALSE(server_held_open) << "the cancelled FIFO was opened";
  EXPECT_EQ(phases_of("pipe"), (std::vector<std::string>{"queued", "canceled"}));
  EXPECT_EQ(phases_of("locked.txt"), (std::vector<std::string>{"queued", "failed"}));
  EXPECT_EQ(read_file(local_ / "mix" / "c.txt"), "c");
  EXPECT_FALSE(fs::exists(local_ / "mix" / "pipe"));
  EXPECT_TRUE(working_files(local_).empty());
  expect_well_formed_transfers();
}

// Closing a window cancels its transfers before its sessions close under
// them: the download in progress answers canceled, not an internal failure.
TEST_F(Transfers, ClosingTheWindowCancelsItsDownload) {
  // A session of the window "other" on a connection of its own, since
  // closing the window closes every session it owns.
  std::shared_ptr<SshConnection> connection;
  SshSessionEntry entry;
  entry.owner_window = "other";
  entry.profile_id = "perfil-1";
  entry.sftp = test::open_test_sftp(server_.port, connection);
  entry.client = connection;
  const std::string session = "5b0f3c2a-8d4e-4f6a-9b1c-7e2d0a4c6f81";
  app_->state->get<SshSessionRegistry>()->sessions->write(
      [&](auto& entries) { entries.emplace(session, std::move(entry)); });
  sessions_.push_back(session);

  // A sparse gigabyte: the download is still far from its end when the
  // window closes right after its first progress.
  write_file(path("big.bin"), "");
  ASSERT_EQ(::truncate(path("big.bin").c_str(), off_t{1} << 30), 0);
  std::promise<void> progressing;
  std::atomic<bool> seen{false};
  on_event_ = [&](const FakeHost::Event& event) {
    if (event.name == "sftp://transfer" && event.payload["phase"] == "progress" && !seen.exchange(true)) {
      progressing.set_value();
    }
  };

  auto answer = start("sftp_download_file", {{"sessionId", session}, {"remotePath", path("big.bin")},
                                              {"localPath", (local_ / "big.bin").string()}},
                      "other");
  const bool progressed = progressing.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  on_main([&] { host_.close_window("other"); });
  const Answer result = answer.get();
  on_event_ = nullptr;

  ASSERT_TRUE(progressed);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.value["kind"], "canceled") << result.value.dump();
  EXPECT_EQ(phases_of("big.bin").back(), "canceled");
  EXPECT_FALSE(fs::exists(local_ / "big.bin"));
  EXPECT_TRUE(working_files(local_).empty());
}

}  // namespace
}  // namespace qv
