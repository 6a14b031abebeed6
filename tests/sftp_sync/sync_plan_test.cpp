// Sync plans over the real sshd: both walks, the comparison, the roots, the
// limits and what the fingerprint covers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json/decode.h"
#include "json/json.h"
#include "runtime/waits.h"
#include "sync_fixture.h"

namespace qv {
namespace {

using test::error_of;

class SyncPlan : public test::SyncFolders {};

TEST_F(SyncPlan, BothDirectionsCompareTheFilesOfBothTrees) {
  put_local("a.txt", "abc");
  put_local("same.txt", "same");
  put_local("sub/b.txt", "local b");
  put_local("sub/deeper/c.txt", "c");
  std::filesystem::create_directories(local_path("empty/inner"));
  std::filesystem::create_symlink("a.txt", local_path("link.txt"));
  std::filesystem::create_directory_symlink(local_path("sub"), local_path("sub-link"));

  put_remote("same.txt", "same");
  put_remote("sub/b.txt", "remote b, longer");
  put_remote("only-remote.txt", "r");
  folder("remote-empty");
  sftp_->symlink(path("same.txt"), path("remote-link.txt"));
  sftp_->symlink(path("sub"), path("remote-sub-link"));
  set_local_time("same.txt", 1'000'000);
  set_remote_time("same.txt", 1'000'000);

  // The local root is planned in its canonical form, the remote one without
  // its trailing "/".
  std::filesystem::create_directory_symlink(local_root_, local_dir_.path() / "via-link");
  const SftpSyncPlan up = build_sftp_sync_plan(*sftp_, (local_dir_.path() / "via-link" / ".").string(), base_ + "//",
                                               SyncDirection::Upload);
  EXPECT_EQ(up.local_root, local_root_.string());
  EXPECT_EQ(up.remote_root, base_);
  EXPECT_EQ(entry_lines(up), (std::vector<std::string>{"a.txt create 3", "sub/b.txt update 7", "sub/deeper/c.txt create 1"}));
  EXPECT_EQ(up.total_bytes, 11u);
  EXPECT_EQ(up.unchanged_files, 1u);
  EXPECT_EQ(up.destination_only_files, 1u);
  EXPECT_EQ(up.plan_hash, hash_sync_plan(SyncDirection::Upload, up.local_root, up.remote_root, up.entries));
  EXPECT_EQ(json::encode(up).dump(),
            R"({"direction":"upload","localRoot":")" + local_root_.string() + R"(","remoteRoot":")" + base_ +
                R"(","entries":[{"relativePath":"a.txt","action":"create","size":3},)"
                R"({"relativePath":"sub/b.txt","action":"update","size":7},)"
                R"({"relativePath":"sub/deeper/c.txt","action":"create","size":1}],)"
                R"("totalBytes":11,"unchangedFiles":1,"destinationOnlyFiles":1,"planHash":")" + up.plan_hash + R"("})");

  const SftpSyncPlan down = plan(SyncDirection::Download);
  EXPECT_EQ(entry_lines(down), (std::vector<std::string>{"only-remote.txt create 1", "sub/b.txt update 16"}));
  EXPECT_EQ(down.unchanged_files, 1u);
  EXPECT_EQ(down.destination_only_files, 2u);
  EXPECT_NE(down.plan_hash, up.plan_hash);
}

TEST_F(SyncPlan, IdenticalTreesGiveAnEmptyPlanWithAHash) {
  for (const char* name : {"x", "d/y"}) {
    put_local(name, "same");
    put_remote(name, "same");
    set_local_time(name, 5'000);
    set_remote_time(name, 5'000);
  }
  for (const SyncDirection direction : {SyncDirection::Upload, SyncDirection::Download}) {
    const SftpSyncPlan same = plan(direction);
    EXPECT_TRUE(same.entries.empty());
    EXPECT_EQ(same.total_bytes, 0u);
    EXPECT_EQ(same.unchanged_files, 2u);
    EXPECT_EQ(same.destination_only_files, 0u);
    EXPECT_EQ(same.plan_hash, hash_sync_plan(direction, local_root_.string(), base_, {}));
  }
}

TEST_F(SyncPlan, TimesDecideOnlyWhenBothSidesHaveThem) {
  struct Case {
    std::string name;
    std::int64_t source_time;
    std::int64_t destination_time;
    bool update;
  };
  // Download: the remote file is the source.
  const std::vector<Case> cases{{"two-newer", 10'002, 10'000, false},
                                {"three-newer", 10'003, 10'000, true},
                                {"destination-newer", 10'000, 20'000, false},
                                {"local-before-1970", 10'000, -100, false}};
  for (const Case& c : cases) {
    put_remote(c.name, "1234");
    put_local(c.name, "abcd");
    set_remote_time(c.name, c.source_time);
    set_local_time(c.name, c.destination_time);
  }
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.update) expected.push_back(c.name + " update 4");
  }
  const SftpSyncPlan down = plan(SyncDirection::Download);
  EXPECT_EQ(entry_lines(down), expected);
  EXPECT_EQ(down.unchanged_files, cases.size() - expected.size());
}

TEST_F(SyncPlan, TheHashFollowsTheSourceNotTheDestinationOnlyFiles) {
  put_local("keep.txt", "1234");
  put_local("grow.txt", "12");
  put_remote("keep.txt", "abcd");
  set_local_time("keep.txt", 50'000);
  set_remote_time("keep.txt", 50'000);
  const std::string first = plan(SyncDirection::Upload).plan_hash;
  EXPECT_EQ(plan(SyncDirection::Upload).plan_hash, first) << "stable across runs";

  put_remote("extra.txt", "only there");
  set_local_time("keep.txt", 50'002);
  const SftpSyncPlan same = plan(SyncDirection::Upload);
  EXPECT_EQ(same.plan_hash, first) << "destination-only file and a touch within the slack";
  EXPECT_EQ(same.destination_only_files, 1u);

  put_local("grow.txt", "123");
  EXPECT_NE(plan(SyncDirection::Upload).plan_hash, first);
}

TEST_F(SyncPlan, NamesDifferingInCaseAreDifferentFiles) {
  put_local("Readme", "a");
  put_local("README", "b");
  put_remote("readme", "c");
  const SftpSyncPlan up = plan(SyncDirection::Upload);
  EXPECT_EQ(entry_lines(up), (std::vector<std::string>{"README create 1", "Readme create 1"}));
  EXPECT_EQ(up.destination_only_files, 1u);
}

TEST_F(SyncPlan, RootsThatCannotBeSynced) {
  put_local("file.txt", "x");
  put_remote("remote-file.txt", "x");
  struct Case {
    std::string local;
    std::string remote;
    AppErrorKind kind;
    std::string message;
  };
  const std::string local = local_root_.string();
  const std::vector<Case> cases{
      {local, "relative/path", AppErrorKind::Validation, "A pasta remota precisa ser um caminho absoluto seguro."},
      {local, base_ + "/./x", AppErrorKind::Validation, "A pasta remota precisa ser um caminho absoluto seguro."},
      {local, base_ + "/..", AppErrorKind::Validation, "A pasta remota precisa ser um caminho absoluto seguro."},
      {local, path("remote-file.txt"), AppErrorKind::Validation, "Escolha uma pasta remota existente para sincronizar."},
      {local, path("missing"), AppErrorKind::Internal, "Ocorreu um erro inesperado."},
      {local_path("file.txt").string(), base_, AppErrorKind::Validation,
       "Escolha uma pasta local existente para sincronizar."},
      {local_path("missing").string(), base_, AppErrorKind::NotFound, "\"arquivo\" não foi encontrado."},
  };
  for (const Case& c : cases) {
    const AppError error = error_of([&] { build_sftp_sync_plan(*sftp_, c.local, c.remote, SyncDirection::Upload); });
    EXPECT_EQ(error.kind, c.kind) << c.local << " " << c.remote;
    EXPECT_EQ(error.message, c.message) << c.local << " " << c.remote;
  }
}

TEST_F(SyncPlan, BackslashesInNamesFailTheWholePlan) {
  // A backslash is no separator here: the file keeps its own name and the
  // relative path check refuses it on either side.
  put_local("ok.txt", "x");
  test::write_file(path("win\\name.txt"), "x");
  EXPECT_EQ(error_of([&] { plan(SyncDirection::Download); }).message,
            "A sincronização encontrou um caminho relativo inválido.");
  std::filesystem::remove(path("win\\name.txt"));
  put_local("local\\name.txt", "x");
  EXPECT_EQ(error_of([&] { plan(SyncDirection::Upload); }).message,
            "A sincronização encontrou um caminho relativo inválido.");
}

TEST_F(SyncPlan, TreeLimitsCountTheirEntries) {
  // Local: root, "d", two files and a link = 5 entries; remote: "d" and two
  // files = 3 below its root.
  for (const char* name : {"d/1", "d/2"}) {
    put_local(name, "x");
    put_remote(name, "x");
  }
  std::filesystem::create_symlink("d/1", local_path("link"));  // links count too
  SyncPlanLimits limits;
  limits.local_entries = 5;
  limits.remote_entries = 3;
  EXPECT_NO_THROW(plan(SyncDirection::Upload, limits));
  limits.local_entries = 4;
  EXPECT_EQ(error_of([&] { plan(SyncDirection::Upload, limits); }).message,
            "A árvore local excede o limite de 20.000 itens.");
  limits.local_entries = 5;
  limits.remote_entries = 2;
  EXPECT_EQ(error_of([&] { plan(SyncDirection::Upload, limits); }).message,
            "A árvore remota excede o limite de 20.000 itens.");
}

TEST_F(SyncPlan, TheSizeLimitIsInclusive) {
  // Sparse files: the plan reads sizes only.
  const auto sized = [&](const std::string& name, std::uint64_t size) {
    put_local(name, "");
    std::filesystem::resize_file(local_path(name), size);
  };
  sized("big", 5'368'709'120 - 1);
  sized("one", 1);
  EXPECT_EQ(plan(SyncDirection::Upload).total_bytes, 5'368'709'120u);
  sized("one", 2);
  EXPECT_EQ(error_of([&] { plan(SyncDirection::Upload); }).message,
            "A sincronização excede o limite de 5 GiB por operação.");
}

TEST_F(SyncPlan, TheEntryLimitIsInclusive) {
  for (int i = 0; i < 5'000; ++i) test::write_file(local_root_ / ("f" + std::to_string(i)), "");
  EXPECT_EQ(plan(SyncDirection::Upload).entries.size(), 5'000u);
  test::write_file(local_root_ / "one-more", "");
  EXPECT_EQ(error_of([&] { plan(SyncDirection::Upload); }).message,
            "A sincronização exige 5001 arquivos; o limite por operação é 5000. Escolha uma pasta menor.");
}

// One folder of thousands of files is listed in a few dozen READDIR round
// trips, each answer taken as it arrives. An answer the connection had taken
// off the socket while it served another stream of the channel used to wait
// for the connection's idle poll (a second); with that poll made an hour
// long, such a wait would show as a request that times out.
TEST_F(SyncPlan, OneLargeFolderIsListedWithoutWaitingForTheIdlePoll) {
  constexpr std::uint64_t kFiles = 3'000;
  for (std::uint64_t i = 0; i < kFiles; ++i) {
    const std::string name = "file-" + std::to_string(i) + ".txt";
    test::write_file(local_path(name), "x");
    test::write_file(path(name), "x");
    set_local_time(name, 1'700'000'000);
    set_remote_time(name, 1'700'000'000);
  }
  override_wait("ssh.connection.idle_poll", std::chrono::hours(1));
  struct Restore {
    ~Restore() { override_wait("ssh.connection.idle_poll", std::nullopt); }
  } restore;

  for (const SyncDirection direction : {SyncDirection::Upload, SyncDirection::Download}) {
    const SftpSyncPlan planned = plan(direction);
    EXPECT_TRUE(planned.entries.empty());
    EXPECT_EQ(planned.unchanged_files, kFiles);
    EXPECT_EQ(planned.destination_only_files, 0u);
  }
}

}  // namespace
}  // namespace qv
