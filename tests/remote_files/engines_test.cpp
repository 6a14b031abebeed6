// The four listing engines against the real sshd: the same tree gives the same
// files, outside values never reach the shell as code, and listings cut short
// are never passed off as complete.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "remote_fixture.h"
#include "../runtime/test_util.h"
#include "support/proc_files.h"
#include "text/uuid.h"

namespace qv {
namespace {

using test::error_of;
using test::write_file;

class RemoteListing : public test::RemoteFilesFixture {
 protected:
  RemoteFileListing shell(RemoteSearchEngine engine, const std::string& folder,
                          const WorkspaceSearchOptions& options = {}) {
    return list_remote_workspace_files(registry(), scope_key(), folder, options, engine);
  }
  RemoteFileListing walk(const std::string& folder, const WorkspaceSearchOptions& options = {}) {
    return walk_remote_workspace_sftp(registry(), session_, folder, options);
  }
};

TEST_F(RemoteListing, EveryEngineListsTheSameTree) {
  for (const char* name : {"src", "src/deep", "sp ace", "it's", "back"}) folder(name);
  // Names are kept whole: a line break, a colon or a backslash is part of a
  // name on the server ("back\\slash.txt" is not "back/slash.txt").
  const std::vector<std::string> files{"a.txt",          "back/slash.txt", "back\\slash.txt", "caf\xC3\xA9.txt",
                                       "colon:1:x.txt",  "it's/q \"x\".txt", "new\nline.txt", "sp ace/d.txt",
                                       "src/deep/c.md",  "src/main.rs"};
  for (const std::string& name : files) put(name, "x");
  remote("git init -q");

  struct Engine {
    const char* name;
    std::function<RemoteFileListing()> run;
  };
  for (const Engine& engine : {
           Engine{"rg", [&] { return shell(RemoteSearchEngine::Ripgrep, base_); }},
           Engine{"git", [&] { return shell(RemoteSearchEngine::GitGrep, base_); }},
           Engine{"find", [&] { return shell(RemoteSearchEngine::FindGrep, base_); }},
           Engine{"sftp", [&] { return walk(base_); }},
       }) {
    const RemoteFileListing listing = engine.run();
    EXPECT_TRUE(listing.complete) << engine.name;
    EXPECT_EQ(sorted_relative(listing.files), files) << engine.name;
    for (const auto& file : listing.files) {
      EXPECT_EQ(file.path, base_ + "/" + file.relative_path) << engine.name;
      EXPECT_EQ(file.source, WorkspaceEntrySource::Remote);
    }
  }
  EXPECT_EQ(walk(base_).files[0].size, 1u) << "only the walk learns sizes";
  EXPECT_EQ(shell(RemoteSearchEngine::FindGrep, base_).files[0].size, 0u);
}

// Servers that see other tools: the probe picks what is there, and the rg
// listing runs the rg the probe found even when PATH does not hold it.
TEST_F(RemoteListing, TheProbeChoiceListsOnEachKindOfServer) {
  QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT_RG_OFF_PATH");
  folder("src");
  put("src/a.rs", "");
  put("b.txt", "");
  remote("git init -q");
  struct Server {
    const char* port_variable;
    RemoteSearchEngine probed;
  };
  for (const Server& server : {Server{"QV_TEST_SSH_PORT_RG_OFF_PATH", RemoteSearchEngine::Ripgrep},
                               Server{"QV_TEST_SSH_PORT_NO_RG", RemoteSearchEngine::FindGrep},
                               Server{"QV_TEST_SSH_PORT_GIT_ONLY", RemoteSearchEngine::GitGrep}}) {
    SCOPED_TRACE(server.port_variable);
    const std::string profile = server.port_variable;
    SshSessionEntry entry;
    entry.owner_window = "main";
    entry.profile_id = profile;
    entry.client = test::password_connection(test::service_port(server.port_variable));
    registry().sessions->write([&](auto& entries) { entries.insert_or_assign(profile, std::move(entry)); });
    const WindowProfileKey key{"main", profile};
    const SshExecOutput probe = run_line(key, build_remote_engine_probe_line(base_),
                                                std::chrono::seconds(30));
    ASSERT_EQ(remote_engine_from_probe_output(probe.stdout_text), server.probed) << probe.stdout_text;
    const RemoteFileListing listing = list_remote_workspace_files(registry(), key, base_, {}, server.probed);
    EXPECT_TRUE(listing.complete);
    EXPECT_EQ(sorted_relative(listing.files), (std::vector<std::string>{"b.txt", "src/a.rs"}));
    registry().sessions->write([&](auto& entries) { return entries.erase(profile); });
  }
}

TEST_F(RemoteListing, TheWalkPrunesAndFiltersLikeTheFindLine) {
  for (const char* name : {"build", "src", "src/vendor", ".config", "node_modules"}) folder(name);
  for (const char* name : {"build/x.c", "src/vendor/y.c", ".config/z", "node_modules/m.js", ".env", "src/a.log",
                           "src/a.rs", "b.rs", "vendor"}) {
    put(name, "");
  }
  sftp_->symlink(path("src"), path("link"));

  EXPECT_EQ(sorted_relative(walk(base_).files), (std::vector<std::string>{".env", "b.rs", "src/a.log", "src/a.rs", "vendor"}));
  EXPECT_TRUE(walk(base_).files[0].hidden);
  WorkspaceSearchOptions filtered;
  filtered.include = {"src/**"};
  filtered.exclude = {"*.log"};
  filtered.search_hidden = true;
  EXPECT_EQ(sorted_relative(walk(base_, filtered).files), std::vector<std::string>{"src/a.rs"});
  WorkspaceSearchOptions bad;
  bad.include = {"[z-a"};
  EXPECT_TRUE(walk(base_, bad).files.empty()) << "a pattern that does not compile matches nothing";

  // find prunes hidden names, files included, unless hidden ones are asked for.
  EXPECT_EQ(sorted_relative(shell(RemoteSearchEngine::FindGrep, base_).files),
            (std::vector<std::string>{"b.rs", "src/a.log", "src/a.rs"}));
  // rg names none of the skipped folders.
  EXPECT_EQ(sorted_relative(shell(RemoteSearchEngine::Ripgrep, base_, filtered).files),
            (std::vector<std::string>{"src/a.rs", "src/vendor/y.c"}));
}

TEST_F(RemoteListing, FolderNamesAndPatternsNeverRunAsCode) {
  const std::string marker = "pwned-" + text::new_uuid_v4();
  const std::string hostile = "-x'$(touch " + marker + ")`touch " + marker + "`;touch " + marker + "\nz";
  folder(hostile);
  put(hostile + "/f.txt", "");
  WorkspaceSearchOptions patterns;
  patterns.include = {"$(touch " + marker + ")", "*.txt"};
  patterns.exclude = {"';touch " + marker + ";'"};
  for (RemoteSearchEngine engine : {RemoteSearchEngine::Ripgrep, RemoteSearchEngine::FindGrep}) {
    const RemoteFileListing listing = shell(engine, path(hostile), patterns);
    ASSERT_EQ(listing.files.size(), 1u) << static_cast<int>(engine);
    EXPECT_EQ(listing.files[0].path, path(hostile) + "/f.txt");
  }
  const std::string probe = build_remote_engine_probe_line(path(hostile));
  EXPECT_EQ(remote_engine_from_probe_output(
                run_line(scope_key(), probe, std::chrono::seconds(30)).stdout_text),
            RemoteSearchEngine::Ripgrep);
  for (const std::string& where : {server_.home, base_, path(hostile)}) {
    EXPECT_FALSE(std::filesystem::exists(where + "/" + marker)) << where;
  }
}

TEST_F(RemoteListing, AnUnreadableSubfolderIsNeverAWholeListing) {
  folder("locked");
  put("locked/secret.txt", "");
  put("open.txt", "");
  remote("git init -q && chmod 000 locked");

  for (RemoteSearchEngine engine :
       {RemoteSearchEngine::Ripgrep, RemoteSearchEngine::GitGrep, RemoteSearchEngine::FindGrep}) {
    const RemoteFileListing listing = shell(engine, base_);
    EXPECT_FALSE(listing.complete) << static_cast<int>(engine);
    EXPECT_EQ(sorted_relative(listing.files), std::vector<std::string>{"open.txt"}) << static_cast<int>(engine);
  }
  const AppError walk_error = error_of([&] { walk(base_); });
  EXPECT_EQ(walk_error.kind, AppErrorKind::PermissionDenied) << "the walk fails as a whole";
}

TEST_F(RemoteListing, CapsCutTheListAndMarkItIncomplete) {
  // 100001 short names (under 1 MiB of output) in one folder.
  local_folder("many");
  for (int i = 0; i <= 100'000; ++i) write_file(path("many/" + std::to_string(i)), "");
  for (RemoteSearchEngine engine : {RemoteSearchEngine::Ripgrep, RemoteSearchEngine::FindGrep}) {
    const RemoteFileListing listing = shell(engine, path("many"));
    EXPECT_EQ(listing.files.size(), 100'000u) << static_cast<int>(engine);
    EXPECT_FALSE(listing.complete) << static_cast<int>(engine);
  }
  std::filesystem::remove_all(path("many"));

  // The walk stops at its cap only when a file beyond it exists.
  folder("w");
  for (const char* name : {"w/a", "w/b", "w/c", "w/d"}) put(name, "");
  const auto client = session_sftp_client(registry(), session_);
  const RemoteFileListing capped = walk_remote_workspace_sftp(client, path("w"), {}, {}, 3);
  EXPECT_EQ(capped.files.size(), 3u);
  EXPECT_FALSE(capped.complete);
  const RemoteFileListing exact = walk_remote_workspace_sftp(client, path("w"), {}, {}, 4);
  EXPECT_EQ(sorted_relative(exact.files), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(exact.complete);

  // Over 1 MiB of output: only whole lines of the kept part.
  local_folder("long");
  const std::string stem(200, 'n');
  for (int i = 0; i < 6000; ++i) local_file("long/" + stem + std::to_string(10000 + i));
  const RemoteFileListing cut = shell(RemoteSearchEngine::Ripgrep, path("long"));
  EXPECT_FALSE(cut.complete);
  EXPECT_GT(cut.files.size(), 4000u);
  EXPECT_LT(cut.files.size(), 6000u);
  for (const auto& file : cut.files) ASSERT_EQ(file.relative_path.size(), 205u) << file.relative_path;
  std::filesystem::remove_all(path("long"));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Given up at its limit or by its token, the line's processes end on the
// server too.
TEST_F(RemoteListing, ARemoteLineStopsAtItsLimitOrWhenCancelled) {
  const auto running = [](const std::string& needle, bool expected) {
    return test::eventually([&] { return test::processes_mentioning(needle).empty() != expected; },
                            std::chrono::seconds(5));
  };
  const std::string late_sleep = test::unique_sleep_seconds();
  const AppError late = test::error_of([&] {
    run_line(scope_key(), "sleep " + late_sleep, std::chrono::milliseconds(200));
  });
  EXPECT_EQ(late.kind, AppErrorKind::Timeout);
  EXPECT_TRUE(running(late_sleep, false));

  const std::string canceled_sleep = test::unique_sleep_seconds();
  const CancellationToken revoked;
  std::thread revoker([&] {
    EXPECT_TRUE(running(canceled_sleep, true));
    revoked.cancel();
  });
  const AppError canceled = test::error_of([&] {
    run_line(scope_key(), "sleep " + canceled_sleep + " | cat", std::chrono::seconds(120), revoked);
  });
  revoker.join();
  EXPECT_EQ(canceled.kind, AppErrorKind::Canceled);
  EXPECT_EQ(canceled.message, "Pesquisa cancelada.");
  EXPECT_TRUE(running(canceled_sleep, false));

  const AppError no_session = test::error_of([&] {
    run_line(WindowProfileKey{"other", "perfil-1"}, "true", std::chrono::seconds(5));
  });
  EXPECT_EQ(no_session.message, "sem sessão") << "another window's session is not used";
}

}  // namespace
}  // namespace qv
