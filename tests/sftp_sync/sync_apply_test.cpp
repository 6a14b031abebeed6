// The apply's own steps over the real sshd, with each file moved by a plain
// copy that records what it was asked to move: the hash check, the folders
// made on the destination side, the checks on the way, the counters and the
// stop at the first failure.
#include <gtest/gtest.h>

#include "errors/app_error.h"
#include "sftp_sync/sync_apply.h"
#include "ssh/session_registry.h"
#include "sync_fixture.h"

namespace qv {
namespace {

using test::error_of;

class SyncApplySteps : public test::SyncApp {
 protected:
  // Copies files like the real transfers would, and fails the call numbered
  // `fail_at` (from 1) with the error a cancelled transfer ends with.
  SyncTransfers copying() {
    SyncTransfers transfers;
    transfers.upload = [this](const std::shared_ptr<SftpClient>& client, const std::string& local_file,
                              const std::string& remote_folder, const std::string& file_name) {
      record("up " + local_file + " -> " + remote_folder + " " + file_name);
      const std::string bytes = test::read_file(local_file);
      const SftpHandle handle =
          client->open(remote_folder + "/" + file_name, kSftpWrite | kSftpCreate | kSftpTruncate);
      if (!bytes.empty()) client->write(handle, 0, bytes);
      client->close_handle(handle);
    };
    transfers.download = [this](const std::shared_ptr<SftpClient>& client, const std::string& remote_file,
                                const std::string& local_target) {
      record("down " + remote_file + " -> " + local_target);
      const SftpHandle handle = client->open(remote_file, kSftpRead);
      std::string bytes;
      while (auto piece = client->read(handle, bytes.size(), 65'536)) bytes += *piece;
      client->close_handle(handle);
      test::write_file(local_target, bytes);
    };
    return transfers;
  }
  void record(std::string call) {
    calls_.push_back(std::move(call));
    if (calls_.size() == fail_at_) throw new_app_error(AppErrorKind::Canceled, "Transferência cancelada.");
  }

  SftpSyncResult apply(SyncDirection direction, const std::string& hash, const std::string& window = "main") {
    return apply_sftp_sync(*app_->state->get<SshSessionRegistry>(), window, session_, local_root_.string(), base_,
                           direction, hash, copying());
  }
  std::string preview(SyncDirection direction) {
    return preview_sftp_sync(*app_->state->get<SshSessionRegistry>(), "main", session_, local_root_.string(), base_,
                             direction)
        .plan_hash;
  }

  std::vector<std::string> calls_;
  std::size_t fail_at_ = 0;
};

TEST_F(SyncApplySteps, OnlyThePreviewedPlanIsApplied) {
  put_local("a.txt", "abc");
  put_local("b.txt", "12");
  const std::string hash = preview(SyncDirection::Upload);

  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put_local("b.txt", "123");  // grows after the preview
  for (const std::string& stale : {upper, hash}) {
    const AppError refused = error_of([&] { apply(SyncDirection::Upload, stale); });
    EXPECT_EQ(refused.kind, AppErrorKind::FileChanged);
    EXPECT_EQ(refused.message, "A origem ou o destino mudou depois do preview. Revise a sincronização novamente.");
    EXPECT_EQ(refused.suggestion, std::nullopt);
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(exists("a.txt"));

  // A file that appears only at the destination leaves the hash alone and
  // stays where it is.
  const std::string fresh = preview(SyncDirection::Upload);
  put_remote("extra.txt", "keep me");
  const SftpSyncResult result = apply(SyncDirection::Upload, fresh);
  EXPECT_EQ(result.files_transferred, 2u);
  EXPECT_EQ(result.bytes_transferred, 6u);
  EXPECT_EQ(local("a.txt"), "abc");
  EXPECT_EQ(local("b.txt"), "123");
  EXPECT_EQ(local("extra.txt"), "keep me");
}

TEST_F(SyncApplySteps, AnEmptyPlanMovesNothing) {
  for (const SyncDirection direction : {SyncDirection::Upload, SyncDirection::Download}) {
    const SftpSyncResult result = apply(direction, preview(direction));
    EXPECT_EQ(result.files_transferred, 0u);
    EXPECT_EQ(result.bytes_transferred, 0u);
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(SyncApplySteps, SessionsOfOtherWindowsAreRefused) {
  put_local("a.txt", "abc");
  const std::string hash = preview(SyncDirection::Upload);
  const AppError other = error_of([&] { apply(SyncDirection::Upload, hash, "other"); });
  EXPECT_EQ(other.kind, AppErrorKind::PermissionDenied);
  EXPECT_EQ(other.message, "Permissão negada ao acessar \"sessão de outra janela\".");
  const AppError unknown = error_of([&] {
    apply_sftp_sync(*app_->state->get<SshSessionRegistry>(), "main", "nenhuma", local_root_.string(), base_,
                    SyncDirection::Upload, hash, copying());
  });
  EXPECT_EQ(unknown.message, "\"sessão\" não foi encontrado.");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(SyncApplySteps, UploadMakesTheMissingRemoteFoldersFromTheTop) {
  put_local("top.txt", "t");
  put_local("a/b/c/deep.txt", "deep");
  folder("a");
  const SftpSyncResult result = apply(SyncDirection::Upload, preview(SyncDirection::Upload));
  EXPECT_EQ(result.files_transferred, 2u);
  EXPECT_EQ(result.bytes_transferred, 5u);
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "up " + local_path("a/b/c/deep.txt").string() + " -> " + path("a/b/c") + " deep.txt",
                        "up " + local_path("top.txt").string() + " -> " + base_ + " top.txt"}));
  EXPECT_EQ(local("a/b/c/deep.txt"), "deep");
}

TEST_F(SyncApplySteps, UploadStopsAtAPrefixThatIsAFile) {
  put_local("a.txt", "a");
  put_local("m/x.txt", "x");
  put_local("z.txt", "z");
  put_remote("m", "a file where a folder should be");
  const AppError error = error_of([&] { apply(SyncDirection::Upload, preview(SyncDirection::Upload)); });
  EXPECT_EQ(error.kind, AppErrorKind::Validation);
  EXPECT_EQ(error.message, "\"" + path("m") + "\" existe e não é uma pasta.");
  EXPECT_EQ(local("a.txt"), "a") << "earlier entries stay uploaded";
  EXPECT_FALSE(exists("z.txt")) << "later entries are not started";
}

TEST_F(SyncApplySteps, UploadNeverFollowsARemoteLinkOutOfTheRoot) {
  // The remote walk skips links, so a local folder of the same name plans
  // its files as new; a remote link that leads outside the root must not
  // take them.
  folder("sub");
  folder("sub/real");
  const std::string outside = server_.home + "/" + std::filesystem::path(base_).filename().string() + "-outside";
  sftp_->mkdir(outside);
  struct Cleanup {
    std::string path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{outside};
  sftp_->symlink(outside, path("sub/away"));
  sftp_->symlink(path("sub/real"), path("sub/inside"));
  put_local("a.txt", "a");
  put_local("sub/away/f.txt", "out");
  put_local("sub/inside/f.txt", "in");
  const AppError error = error_of([&] { apply(SyncDirection::Upload, preview(SyncDirection::Upload)); });
  EXPECT_TRUE(std::filesystem::is_empty(outside)) << "nothing went through the link";
  EXPECT_EQ(error.kind, AppErrorKind::Validation);
  EXPECT_EQ(error.message, "A sincronização encontrou um caminho relativo inválido.");
  EXPECT_EQ(local("a.txt"), "a");
  EXPECT_EQ(calls_.size(), 1u);

  // A link that stays inside the root is followed.
  sftp_->remove(path("sub/away"));
  calls_.clear();
  apply(SyncDirection::Upload, preview(SyncDirection::Upload));
  EXPECT_EQ(local("sub/real/f.txt"), "in");
  EXPECT_EQ(local("sub/away/f.txt"), "out");
}

TEST_F(SyncApplySteps, TheFirstFailedTransferEndsTheApply) {
  for (const char* name : {"1", "2", "3", "4", "5"}) put_local(name, name);
  fail_at_ = 3;
  const AppError error = error_of([&] { apply(SyncDirection::Upload, preview(SyncDirection::Upload)); });
  EXPECT_EQ(error.kind, AppErrorKind::Canceled);
  EXPECT_EQ(calls_.size(), 3u);
  EXPECT_EQ(names(), (std::vector<std::string>{"1", "2"}));
}

TEST_F(SyncApplySteps, DownloadMakesTheLocalFoldersFirst) {
  put_remote("d1/d2/f.txt", "deep");
  put_remote("g.txt", "g");
  put_local("g.txt", "old, longer");
  const SftpSyncResult result = apply(SyncDirection::Download, preview(SyncDirection::Download));
  EXPECT_EQ(result.files_transferred, 2u);
  EXPECT_EQ(result.bytes_transferred, 5u);
  EXPECT_EQ(calls_, (std::vector<std::string>{"down " + path("d1/d2/f.txt") + " -> " + local_path("d1/d2/f.txt").string(),
                                              "down " + path("g.txt") + " -> " + local_path("g.txt").string()}));
  EXPECT_EQ(test::read_file(local_path("d1/d2/f.txt")), "deep");
  EXPECT_EQ(test::read_file(local_path("g.txt")), "g");
}

TEST_F(SyncApplySteps, DownloadNeverFollowsALinkOutOfTheLocalRoot) {
  // The local walk skips links, so a remote folder of the same name plans
  // its files as new; a link that leads outside the root must not take them.
  const std::filesystem::path outside = local_dir_.path() / "outside";
  std::filesystem::create_directories(outside);
  put_local("real/keep.txt", "k");
  std::filesystem::create_directory_symlink(outside, local_path("away"));
  std::filesystem::create_directory_symlink(local_path("real"), local_path("inside"));
  put_remote("a.txt", "a");
  put_remote("inside/f.txt", "in");
  put_remote("real/keep.txt", "k");
  put_remote("away/f.txt", "out");
  set_local_time("real/keep.txt", 1'000);
  set_remote_time("real/keep.txt", 1'000);

  const AppError error = error_of([&] { apply(SyncDirection::Download, preview(SyncDirection::Download)); });
  EXPECT_EQ(error.kind, AppErrorKind::Validation);
  EXPECT_EQ(error.message, "A sincronização encontrou um caminho relativo inválido.");
  EXPECT_EQ(test::read_file(local_path("a.txt")), "a");
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_EQ(calls_.size(), 1u) << "the entry through the link is refused before its transfer";

  // A link that stays inside the root is followed.
  std::filesystem::remove(local_path("away"));
  std::filesystem::create_directory(local_path("away"));
  calls_.clear();
  apply(SyncDirection::Download, preview(SyncDirection::Download));
  EXPECT_EQ(test::read_file(local_path("real/f.txt")), "in");
  EXPECT_EQ(test::read_file(local_path("away/f.txt")), "out");
}

TEST_F(SyncApplySteps, ControlCharactersInRemoteNamesStayInsideTheRoot) {
  const std::string odd = "line\nbreak\x01.txt";
  test::write_file(path(odd), "odd");
  const SftpSyncResult result = apply(SyncDirection::Download, preview(SyncDirection::Download));
  EXPECT_EQ(result.files_transferred, 1u);
  EXPECT_EQ(test::read_file(local_path(odd)), "odd");
}

}  // namespace
}  // namespace qv
