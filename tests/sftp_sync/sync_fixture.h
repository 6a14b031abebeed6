// A local folder beside a remote one on the real sshd. The server runs on
// this machine, so the remote tree can also be arranged (times, odd names)
// through the local file system.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/application.h"
#include "json/json.h"
#include "platform/fake_host.h"
#include "runtime/main_thread.h"
#include "runtime/task_pool.h"
#include "runtime/waits.h"
#include "shell/dispatcher.h"
#include "shell/startup.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"

#include "../sftp/session_app.h"
#include "../sftp/sftp_fixture.h"
#include "sftp_sync/sync_plan.h"
#include "support/temp_dir.h"

namespace qv::test {

class SyncFolders : public SftpFolder {
 protected:
  void SetUp() override {
    SftpFolder::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    local_root_ = std::filesystem::canonical(local_dir_.path()) / "local";
    std::filesystem::create_directories(local_root_);
  }

  std::filesystem::path local_path(const std::string& relative) const { return local_root_ / relative; }
  void put_local(const std::string& relative, std::string_view bytes) {
    std::filesystem::create_directories(local_path(relative).parent_path());
    write_file(local_path(relative), bytes);
  }
  // Remote folders and files through SFTP, so that the test user owns them.
  void put_remote(const std::string& relative, std::string_view bytes) {
    std::string prefix;
    const std::string parent = std::filesystem::path(relative).parent_path().string();
    if (!parent.empty()) {
      for (const auto& part : std::filesystem::path(parent)) {
        prefix = prefix.empty() ? part.string() : prefix + "/" + part.string();
        if (!exists(prefix)) folder(prefix);
      }
    }
    put(relative, bytes);
  }
  // Last-write time in whole seconds on either side.
  static void set_time(const std::filesystem::path& path, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  void set_local_time(const std::string& relative, std::int64_t seconds) { set_time(local_path(relative), seconds); }
  void set_remote_time(const std::string& relative, std::int64_t seconds) { set_time(path(relative), seconds); }

  SftpSyncPlan plan(SyncDirection direction, const SyncPlanLimits& limits = {}) {
    return build_sftp_sync_plan(*sftp_, local_root_.string(), base_, direction, limits);
  }

  static std::vector<std::string> entry_lines(const SftpSyncPlan& plan) {
    std::vector<std::string> lines;
    for (const auto& entry : plan.entries) {
      lines.push_back(entry.relative_path + " " + std::string(sync_action_text(entry.action)) + " " +
                      std::to_string(entry.size));
    }
    return lines;
  }

  TempDir local_dir_;
  std::filesystem::path local_root_;
};

// The folders plus the whole application on the fake host, with the test's
// SFTP session registered as a session of the window "main" of the profile
// "perfil-1"; index invalidations are recorded instead of run.
class SyncApp : public WithSessionApp<SyncFolders> {
 protected:
  void SetUp() override {
    WithSessionApp::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    record_invalidations();
  }
};

}  // namespace qv::test
