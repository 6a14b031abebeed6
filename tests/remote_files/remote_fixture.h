// A test folder on the real sshd plus the whole application on the fake host,
// with the test's SSH connection registered as a session of the window
// "main" (profile "perfil-1"), so that listings run both through the
// functions and through the command surface.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../sftp/sftp_fixture.h"
#include "app/application.h"
#include "json/json.h"
#include "platform/fake_host.h"
#include "remote_files/listing.h"
#include "runtime/main_thread.h"
#include "runtime/task_pool.h"
#include "runtime/waits.h"
#include "shell/dispatcher.h"
#include "shell/startup.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"
#include "text/shell_quote.h"

namespace qv::test {

struct Answer {
  bool ok = false;
  Json value;
};

class RemoteFilesFixture : public SftpFolder {
 protected:
  void SetUp() override {
    SftpFolder::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    host_.open_window("main");
    host_.open_window("other");
    app_ = make_application(host_);
    override_wait("startup.accelerator_keys_delay", std::chrono::milliseconds(1));
    on_main([&] { setup_app(*app_, SetupOptions{.data_dir = dir_.path()}); });
    SshSessionEntry entry;
    entry.owner_window = "main";
    entry.profile_id = "perfil-1";
    entry.client = connection_;
    entry.sftp = sftp_;
    app_->state->ssh_sessions->sessions->write([&](auto& entries) { entries.emplace(session_, std::move(entry)); });
  }

  void TearDown() override {
    if (app_) {
      task_pool().wait_idle();
      app_->state->ssh_sessions->sessions->write([&](auto& entries) { entries.erase(session_); });
      main_thread().post_delayed(std::chrono::milliseconds(20), [] { main_thread().quit(); });
      main_thread().run();
      clear_wait_overrides();
    }
    SftpFolder::TearDown();
  }

  template <class F>
  void on_main(F&& fn) {
    main_thread().post([&] {
      fn();
      main_thread().quit();
    });
    main_thread().run();
  }

  Answer call(const std::string& command, Json args, const std::string& window = "main") {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    on_main([&] {
      dispatch_invoke(*app_, Invocation{command, std::move(args), window},
                      [&promise](bool ok, Json value) { promise.set_value(Answer{ok, std::move(value)}); });
    });
    return future.get();
  }

  SshSessionRegistry& registry() { return *app_->state->ssh_sessions; }
  std::string scope_key() const { return std::string("main\0perfil-1", 13); }

  // Runs a shell line as the test user in the test folder.
  void remote(const std::string& line) {
    const SshExecOutput output =
        run_remote_line(registry(), scope_key(), "cd -- " + text::shell_quote(base_) + " && " + line,
                        std::chrono::seconds(30), CancellationToken(), "sem sessão");
    ASSERT_EQ(output.exit_code, 0u) << line << ": " << output.stderr_text;
  }

  // Files made as root straight on disk (the server is this machine), then
  // handed to the test user.
  void local_file(const std::string& name) {
    write_file(path(name), "");
    ::chown(path(name).c_str(), owner_uid(), owner_gid());
  }
  void local_folder(const std::string& name) {
    std::filesystem::create_directories(path(name));
    ::chown(path(name).c_str(), owner_uid(), owner_gid());
  }

  static std::vector<std::string> sorted_relative(const std::vector<WorkspaceFileEntry>& files) {
    std::vector<std::string> out;
    for (const auto& file : files) out.push_back(file.relative_path);
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  FakeHost host_;
  std::unique_ptr<App> app_;
  std::string session_ = "7d1c2a9e-5b3f-4e61-8a0d-2c4b6e8f1a37";
};

}  // namespace qv::test
