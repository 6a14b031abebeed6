// Listing, reading and the conflict-checked save against the real sshd.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "json/decode.h"
#include "logging/log.h"
#include "performance/performance.h"
#include "sftp/listing.h"
#include "sftp/reads.h"
#include "sftp/save.h"
#include "sftp/operations.h"
#include "sftp_fixture.h"
#include "support/open_watcher.h"
#include "text/base64.h"
#include "text/digest.h"

namespace qv {
namespace {

using test::error_of;
using test::write_file;

class SftpReadSave : public test::SftpFolder {};

std::vector<std::string> entry_names(const std::vector<SftpDirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.name);
  return out;
}

TEST(SftpValues, EntryKindAndTimesFollowTheBitRules) {
  struct Case {
    std::optional<std::uint32_t> mode;
    EntryKind kind;
  };
  for (const Case& c : {Case{std::nullopt, EntryKind::File}, Case{0100644, EntryKind::File},
                        Case{040755, EntryKind::Directory}, Case{0120777, EntryKind::Symlink},
                        Case{0140755, EntryKind::Directory}, Case{060644, EntryKind::Directory},
                        Case{020644, EntryKind::File}, Case{010644, EntryKind::File}, Case{04755, EntryKind::File}}) {
    EXPECT_EQ(entry_kind_of(c.mode), c.kind) << (c.mode ? *c.mode : 0);
  }
  EXPECT_EQ(format_remote_mtime(std::nullopt), std::nullopt);
  EXPECT_EQ(format_remote_mtime(0u), std::nullopt);
  EXPECT_EQ(format_remote_mtime(1714566896u), "2024-05-01T12:34:56+00:00");
  EXPECT_EQ(format_listing_mtime(0u), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_remote_mtime(UINT32_MAX), "2106-02-07T06:28:15+00:00");

  SftpAttributes socket;
  socket.permissions = 0140755;
  EXPECT_TRUE(is_folder_attributes(socket));
  EXPECT_FALSE(is_folder_attributes(SftpAttributes{}));
}

TEST_F(SftpReadSave, ListingSortsFoldersAndLinksFirstAndJoinsPaths) {
  put("Alpha", "a");
  folder("zeta");
  sftp_->symlink(path("zeta"), path("beta"));
  folder("Gamma");
  put(".profile", "p", 0640);
  put("éclair", "");
  put("zz", "");

  const auto entries = sftp_read_dir(*sftp_, base_);
  EXPECT_EQ(entry_names(entries), (std::vector<std::string>{"beta", "Gamma", "zeta", ".profile", "Alpha", "zz", "éclair"}));
  const SftpDirEntry& profile = entries[3];
  EXPECT_EQ(profile.path, base_ + "/.profile");
  EXPECT_EQ(profile.kind, EntryKind::File);
  EXPECT_EQ(profile.permissions, 0640u);
  EXPECT_EQ(profile.size, 1u);
  EXPECT_TRUE(profile.modified_at.has_value());
  EXPECT_EQ(entries[0].kind, EntryKind::Symlink);
  EXPECT_EQ(entries[1].kind, EntryKind::Directory);
  EXPECT_EQ(json::encode(entries[3]).dump().substr(0, 9), "{\"name\":\"");
  EXPECT_EQ(sftp_dir_entry_object(entries[3]).begin().key(), "kind");

  // A trailing slash gives the same child paths.
  EXPECT_EQ(sftp_read_dir(*sftp_, base_ + "/")[0].path, base_ + "/beta");
  EXPECT_TRUE(sftp_read_dir(*sftp_, path("Gamma")).empty());
}

TEST_F(SftpReadSave, ListingFailuresNameTheFolder) {
  const AppError missing = error_of([&] { sftp_read_dir(*sftp_, path("nada")); });
  EXPECT_EQ(missing.kind, AppErrorKind::RemoteDirNotFound);
  EXPECT_EQ(missing.message, "O diretório inicial \"" + path("nada") + "\" não existe ou não pôde ser acessado.");
  const AppError denied = error_of([&] { sftp_read_dir(*sftp_, server_.home + "/locked"); });
  EXPECT_EQ(denied.kind, AppErrorKind::PermissionDenied);
  EXPECT_EQ(denied.message, "Permissão negada ao acessar \"" + server_.home + "/locked\".");
}

TEST_F(SftpReadSave, TextAndBinaryReads) {
  put("a.txt", "\xEF\xBB\xBFol\xC3\xA1\n");
  const SftpTextFile text = sftp_read_text_file(*sftp_, path("a.txt"));
  EXPECT_EQ(text.content, "olá\n");
  EXPECT_EQ(text.size, 8u);
  EXPECT_EQ(text.content_hash, text::sha256_hex("\xEF\xBB\xBFol\xC3\xA1\n")) << "the hash covers the mark";
  EXPECT_TRUE(text.modified_at.has_value());
  EXPECT_EQ(json::encode(text).dump().substr(0, 8), "{\"path\":");

  const std::string binary("\x00\x01\x02\xFF", 4);
  put("b.bin", binary);
  EXPECT_EQ(error_of([&] { sftp_read_text_file(*sftp_, path("b.bin")); }).kind, AppErrorKind::BinaryFile);
  const SftpBinaryFile read = sftp_read_binary_file(*sftp_, path("b.bin"));
  EXPECT_EQ(text::base64_decode(read.content_base64), binary);
  EXPECT_EQ(read.content_hash, text::sha256_hex(binary));

  put("empty", "");
  EXPECT_EQ(sftp_read_text_file(*sftp_, path("empty")).content_hash, text::sha256_hex(""));

  folder("dir");
  sftp_->symlink(path("dir"), path("dir-link"));
  sftp_->symlink(path("a.txt"), path("a-link"));
  for (const char* name : {"dir", "dir-link"}) {
    EXPECT_EQ(error_of([&] { sftp_read_text_file(*sftp_, path(name)); }).message, "Isso é uma pasta, não um arquivo.");
    EXPECT_EQ(error_of([&] { sftp_read_binary_file(*sftp_, path(name)); }).message, "Isso é uma pasta, não um arquivo.");
  }
  EXPECT_EQ(sftp_read_text_file(*sftp_, path("a-link")).content, "olá\n");
  EXPECT_EQ(error_of([&] { sftp_read_text_file(*sftp_, path("nada")); }).message,
            "\"" + path("nada") + "\" não foi encontrado.");
  EXPECT_EQ(error_of([&] { sftp_read_text_file(*sftp_, std::string("/etc/passwd\0x", 13)); }).message,
            "O caminho remoto é inválido.");
}

// Every read refuses a FIFO, directly or through a link, without opening it:
// the server's open(2) of a FIFO with no writer would hold its one thread,
// and every later request of the session would wait out its time limit.
TEST_F(SftpReadSave, AFifoIsRefusedBeforeItIsOpenedAndTheSessionAnswersOn) {
  const std::string fifo = make_fifo("pipe");
  sftp_->symlink(fifo, path("pipe-link"));
  put("a.txt", "a");
  struct Read {
    const char* name;
    std::function<void(const std::string&)> run;
  };
  const std::vector<Read> reads{
      {"text", [&](const std::string& p) { sftp_read_text_file(*sftp_, p); }},
      {"binary", [&](const std::string& p) { sftp_read_binary_file_bytes(*sftp_, p); }},
      {"bytes, size unknown", [&](const std::string& p) { sftp_read_file_bytes(*sftp_, p, std::nullopt); }},
      {"bytes, size given", [&](const std::string& p) { sftp_read_file_bytes(*sftp_, p, 1u); }},
  };
  for (const char* name : {"pipe", "pipe-link"}) {
    for (const Read& read : reads) {
      const AppError error = error_of([&] { read.run(path(name)); });
      EXPECT_EQ(error.kind, AppErrorKind::Validation) << name << ", " << read.name;
      EXPECT_EQ(error.message, "Isso é uma pasta, não um arquivo.") << name << ", " << read.name;
      EXPECT_FALSE(release_fifo_reader(fifo)) << name << ", " << read.name << ": the FIFO was opened";
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(sftp_read_file_bytes(*sftp_, path("a.txt"), std::nullopt), "a") << name << ", " << read.name;
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << name << ", " << read.name;
    }
  }
}

TEST_F(SftpReadSave, SizeLimitsAreCheckedOnTheStat) {
  struct Case {
    std::uint64_t size;
    bool binary;
    bool refused;
  };
  for (const Case& c : {Case{kSftpTextReadLimit, false, false}, Case{kSftpTextReadLimit + 1, false, true},
                        Case{kSftpBinaryReadLimit, true, false}, Case{kSftpBinaryReadLimit + 1, true, true}}) {
    write_file(path("big"), "");
    std::filesystem::resize_file(path("big"), c.size);
    if (c.refused) {
      const AppError error = error_of([&] {
        if (c.binary) {
          sftp_read_binary_file(*sftp_, path("big"));
        } else {
          sftp_read_text_file(*sftp_, path("big"));
        }
      });
      EXPECT_EQ(error.kind, AppErrorKind::FileTooLarge) << c.size;
    } else if (c.binary) {
      EXPECT_EQ(sftp_read_binary_file_bytes(*sftp_, path("big")).second, c.size);
    } else {
      // Zero bytes are binary; the limit was passed.
      EXPECT_EQ(error_of([&] { sftp_read_text_file(*sftp_, path("big")); }).kind, AppErrorKind::BinaryFile);
    }
  }
}

TEST_F(SftpReadSave, ReadOfKnownSizeStopsAtItAndNoticesAShorterFile) {
  put("f", "0123456789");
  EXPECT_EQ(sftp_read_file_bytes(*sftp_, path("f"), 4u), "0123");
  EXPECT_EQ(sftp_read_file_bytes(*sftp_, path("f"), std::nullopt), "0123456789");
  EXPECT_EQ(sftp_read_file_bytes(*sftp_, path("nada"), 0u), "") << "a file reported empty is not opened";
  EXPECT_EQ(error_of([&] { sftp_read_file_bytes(*sftp_, path("f"), 20u); }).kind, AppErrorKind::FileChanged);
}

TEST_F(SftpReadSave, SaveReplacesTheFileKeepingEncodingAndPermissions) {
  struct Case {
    std::string name;
    std::string before;
    std::string text;
    std::string after;
    std::uint32_t mode;
  };
  const std::vector<Case> cases{
      {"plain.txt", "old\n", "new\n", "new\n", 0640},
      {"bom.txt", "\xEF\xBB\xBFold", "novo", "\xEF\xBB\xBFnovo", 0644},
      {"utf16.txt", std::string("\xFF\xFEo\0l\0d\0", 8), "ab", std::string("\xFF\xFE" "a\0b\0", 6), 0600},
      // Bits the server's umask takes from a new file are still kept.
      {"group.txt", "x", "y", "y", 0664},
      {"exec.sh", "#!/bin/sh\n", "#!/bin/sh\necho\n", "#!/bin/sh\necho\n", 0775},
      // A name so long that the temporary name beside it must be cut to fit
      // the 255 bytes a name may have.
      {std::string(251, 'n') + ".txt", "old", "new", "new", 0644},
  };
  for (const Case& c : cases) {
    put(c.name, c.before, c.mode);
    const SftpWriteResult result =
        save_remote_file_checked(*sftp_, saves_, path(c.name), c.text, false, text::sha256_hex(c.before));
    EXPECT_EQ(local(c.name), c.after) << c.name;
    EXPECT_EQ(mode(c.name), c.mode) << c.name;
    EXPECT_EQ(result.size, c.after.size());
    EXPECT_EQ(result.content_hash, text::sha256_hex(c.after));
    EXPECT_TRUE(result.modified_at.has_value());
    // The returned hash is what the next save expects.
    save_remote_file_checked(*sftp_, saves_, path(c.name), c.text + "!", false, result.content_hash);
  }
  EXPECT_EQ(names().size(), cases.size()) << "no temporary file is left behind";
}

TEST_F(SftpReadSave, SaveRefusalsChangeNothing) {
  put("a.txt", "current");
  folder("dir");
  put("empty", "");
  const std::string stale = text::sha256_hex("what the editor loaded");

  const AppError changed = error_of([&] { save_remote_file_checked(*sftp_, saves_, path("a.txt"), "mine", false, stale); });
  EXPECT_EQ(changed.kind, AppErrorKind::FileChanged);
  EXPECT_EQ(changed.message, "\"" + path("a.txt") + "\" foi alterado fora do Quorvalent desde que você o abriu.");
  EXPECT_EQ(error_of([&] { save_remote_file_checked(*sftp_, saves_, path("nada"), "x", false, stale); }).kind,
            AppErrorKind::NotFound);
  EXPECT_EQ(error_of([&] { save_remote_file_checked(*sftp_, saves_, path("dir"), "x", false, stale); }).message,
            "Isso é uma pasta, não um arquivo.");
  EXPECT_EQ(error_of([&] { save_remote_file_checked(*sftp_, saves_, path("a.txt"), "", false, text::sha256_hex("current")); })
                .kind,
            AppErrorKind::WouldEmptyFile);
  EXPECT_EQ(local("a.txt"), "current");
  EXPECT_FALSE(exists("nada"));
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "dir", "empty"}));

  // An empty text over an empty file, or with the user's consent, is saved.
  save_remote_file_checked(*sftp_, saves_, path("empty"), "", false, text::sha256_hex(""));
  save_remote_file_checked(*sftp_, saves_, path("a.txt"), "", true, text::sha256_hex("current"));
  EXPECT_EQ(local("a.txt"), "");
}

TEST_F(SftpReadSave, SaveOfWhatIsAlreadyThereIsANoOp) {
  put("a.txt", "theirs");
  const auto before = std::filesystem::last_write_time(path("a.txt"));
  const SftpWriteResult result =
      save_remote_file_checked(*sftp_, saves_, path("a.txt"), "theirs", false, text::sha256_hex("older"));
  EXPECT_EQ(result.size, 6u);
  EXPECT_EQ(result.content_hash, text::sha256_hex("theirs"));
  EXPECT_EQ(std::filesystem::last_write_time(path("a.txt")), before);
}

TEST_F(SftpReadSave, LargeContentGoesInChunksOf128KiB) {
  put("big.txt", "x");
  performance_->reset();
  const std::string content(300'000, 'a');
  save_remote_file_checked(*sftp_, saves_, path("big.txt"), content, false, text::sha256_hex("x"));
  EXPECT_EQ(local("big.txt"), content);
  bool found = false;
  for (const SpanStats& span : performance_->snapshot()) {
    if (span.span == "save.write_chunks") {
      found = true;
      EXPECT_EQ(span.bytes, 300'000u);
      EXPECT_GE(span.calls, 3u);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(SftpReadSave, SavesOfOnePathQueueAndTheLoserSeesTheChange) {
  put("a.txt", "base");
  const std::string hash = text::sha256_hex("base");
  auto save = [&](std::string text) {
    return std::async(std::launch::async, [this, text, hash] {
      try {
        save_remote_file_checked(*sftp_, saves_, path("a.txt"), text, false, hash);
        return AppErrorKind::Internal;  // stands for success
      } catch (const AppError& error) {
        return error.kind;
      }
    });
  };
  auto first = save("one");
  auto second = save("two");
  std::vector<AppErrorKind> outcomes{first.get(), second.get()};
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<AppErrorKind>{AppErrorKind::FileChanged, AppErrorKind::Internal}));
  const std::string final_text = local("a.txt");
  EXPECT_TRUE(final_text == "one" || final_text == "two");
  EXPECT_EQ(saves_.live_keys(), 0u);
}

// Another user of the server watches the folder and opens every file that
// appears there at once: a temporary file is its writer's alone until it is
// complete, whichever write makes it, and the target still ends with the
// mode it should have.
TEST_F(SftpReadSave, ATemporaryFileIsItsOwnersAloneUntilComplete) {
  QV_REQUIRE_WATCHING_USER();
  const std::string content(200'000, 't');
  put("save.txt", "a", 0644);
  put("transaction.txt", "a", 0640);
  const std::filesystem::path scratch = base_ + "-watcher";
  std::filesystem::create_directories(scratch);
  test::open_for_watching(base_);
  test::OpenWatcher watcher(test::kUnprivilegedUser, scratch, {base_});
  ASSERT_EQ(watcher.error(), "");
  struct Case {
    std::string name;
    std::function<void()> write;
    std::uint32_t mode;
  };
  const std::vector<Case> cases{
      {"save.txt", [&] { save_remote_file_checked(*sftp_, saves_, path("save.txt"), content, false, text::sha256_hex("a")); },
       0644},
      {"upload.txt", [&] { upload_via_temp(*sftp_, path("upload.txt"), pieces_of(content)); }, 0644},
      {"transaction.txt",
       [&] {
         write_remote_files_transaction(*sftp_, {RemoteTransactionWrite{path("transaction.txt"), content,
                                                                        text::sha256_hex("a"), false}});
       },
       0640},
  };
  for (const Case& c : cases) c.write();
  const test::WatcherReport report = watcher.finish();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  EXPECT_GE(report.seen, static_cast<long>(cases.size()));
  // The one file of the folder that others may open is the empty probe of
  // what the server gives a new file, which never holds a byte.
  for (const std::string& opened : report.opened) EXPECT_TRUE(opened.starts_with(".tervanel-tmp-")) << opened;
  for (const Case& c : cases) {
    EXPECT_EQ(local(c.name), content) << c.name;
    EXPECT_EQ(mode(c.name), c.mode) << c.name;
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"save.txt", "transaction.txt", "upload.txt"}));
}

class SftpRestrictedServers : public test::SftpFolder {};

TEST_F(SftpRestrictedServers, SaveOnAServerThatRefusesSetstat) {
  put("keep.txt", "a", 0664);
  put("plain.txt", "a", 0644);
  std::shared_ptr<SshConnection> connection;
  const auto refusing = test::open_test_sftp(test::service_port("QV_TEST_SSH_PORT_NO_SETSTAT"), connection);
  // Bits that the creation alone cannot give are not faked.
  const AppError error = error_of([&] { save_remote_file_checked(*refusing, saves_, path("keep.txt"), "b", false, text::sha256_hex("a")); });
  EXPECT_EQ(error.kind, AppErrorKind::Internal);
  EXPECT_EQ(local("keep.txt"), "a");
  save_remote_file_checked(*refusing, saves_, path("plain.txt"), "b", false, text::sha256_hex("a"));
  EXPECT_EQ(local("plain.txt"), "b");
  EXPECT_EQ(mode("plain.txt"), 0644u);
  EXPECT_EQ(names(), (std::vector<std::string>{"keep.txt", "plain.txt"}));
}

TEST_F(SftpRestrictedServers, SaveOnAReadOnlyServerIsDeniedAndLeavesTheFile) {
  put("a.txt", "a");
  std::shared_ptr<SshConnection> connection;
  const auto read_only = test::open_test_sftp(test::service_port("QV_TEST_SSH_PORT_READ_ONLY"), connection);
  EXPECT_EQ(sftp_read_text_file(*read_only, path("a.txt")).content, "a");
  const AppError error = error_of([&] { save_remote_file_checked(*read_only, saves_, path("a.txt"), "b", false, text::sha256_hex("a")); });
  EXPECT_EQ(error.kind, AppErrorKind::PermissionDenied);
  EXPECT_EQ(local("a.txt"), "a");
  EXPECT_EQ(names(), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace qv
