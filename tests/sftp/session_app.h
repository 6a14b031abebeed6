// The whole application on the fake host on top of a fixture that holds a
// live SSH connection and SFTP client (`connection_`, `sftp_`): that client
// is registered as a session of the window "main" (profile "perfil-1"), the
// windows "main" and "other" exist, and commands go through the dispatcher.
// The remote index invalidations of the commands can be recorded.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/application.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "platform/fake_host.h"
#include "remote_files/remote_index.h"
#include "runtime/main_thread.h"
#include "runtime/task_pool.h"
#include "runtime/waits.h"
#include "shell/dispatcher.h"
#include "shell/startup.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"
#include "support/temp_dir.h"

namespace qv::test {

struct Answer {
  bool ok = false;
  Json value;
};

template <class Base>
class WithSessionApp : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    host_.open_window("main");
    host_.open_window("other");
    app_ = make_application(host_);
    override_wait("startup.accelerator_keys_delay", std::chrono::milliseconds(1));
    on_main([&] { setup_app(*app_, SetupOptions{.data_dir = data_dir_.path()}); });
    add_session(session_, "perfil-1");
  }

  void TearDown() override {
    if (app_) {
      task_pool().wait_idle();
      app_->state->ssh_sessions->sessions->write([&](auto& entries) {
        for (const std::string& id : sessions_) entries.erase(id);
      });
      // The start-up leaves a delayed task on the main loop that refers to
      // the application: let it run while the application still exists.
      main_thread().post_delayed(std::chrono::milliseconds(20), [] { main_thread().quit(); });
      main_thread().run();
      clear_wait_overrides();
    }
    Base::TearDown();
  }

  // The fixture's client (or the one given) as one more session of "main";
  // an empty profile stands for a session opened without one.
  void add_session(const std::string& id, const std::string& profile,
                   std::shared_ptr<SshConnection> connection = nullptr, std::shared_ptr<SftpClient> sftp = nullptr) {
    SshSessionEntry entry;
    entry.owner_window = "main";
    entry.profile_id = profile;
    entry.client = connection ? std::move(connection) : this->connection_;
    entry.sftp = sftp ? std::move(sftp) : this->sftp_;
    app_->state->ssh_sessions->sessions->write([&](auto& entries) { entries.emplace(id, std::move(entry)); });
    sessions_.push_back(id);
    if (!profile.empty() && std::find(profiles_.begin(), profiles_.end(), profile) == profiles_.end()) {
      profiles_.push_back(profile);
    }
  }

  template <class F>
  void on_main(F&& fn) {
    main_thread().post([&] {
      fn();
      main_thread().quit();
    });
    main_thread().run();
  }

  // Starts a command without waiting for its answer.
  std::future<Answer> start(const std::string& command, Json args, const std::string& window = "main") {
    if (recording_) seed_index();
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    on_main([&] {
      const bool handled =
          dispatch_invoke(*app_, Invocation{command, std::move(args), window},
                          [promise](bool ok, Json value) { promise->set_value(Answer{ok, std::move(value)}); });
      if (!handled) promise->set_value(Answer{false, Json("unknown command")});
    });
    return answer;
  }
  Answer call(const std::string& command, Json args, const std::string& window = "main") {
    Answer answer = start(command, std::move(args), window).get();
    if (recording_) collect_invalidations();
    return answer;
  }
  Json ok(const std::string& command, Json args, const std::string& window = "main") {
    Answer answer = call(command, std::move(args), window);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return answer.value;
  }
  // The rejection (fails the test when the call succeeded).
  Json refused(const std::string& command, Json args, const std::string& window = "main") {
    Answer answer = call(command, std::move(args), window);
    EXPECT_FALSE(answer.ok) << command << " succeeded: " << answer.value.dump();
    return answer.value;
  }

  // From now on every command runs with a snapshot of each session's profile
  // in the application's index; a snapshot gone once the command (and what
  // it left running) ended counts as an invalidation of that profile.
  void record_invalidations() { recording_ = true; }

  // From now on the index cannot save itself: a folder stands where its
  // temporary file goes. What it changes in memory still counts.
  void fail_index_saves() {
    std::filesystem::create_directories(data_dir_.path() / (std::string(kRemoteIndexFileName) + ".tmp") / "held");
  }

  // The profiles whose index was invalidated, one entry per command.
  std::vector<std::string> invalidated() { return invalidated_; }

  TempDir data_dir_;
  // Sees every event on the emitting thread as the host records it.
  std::function<void(const FakeHost::Event&)> on_event_;
  FakeHost host_{[this](const FakeHost::Event& event) {
    if (on_event_) on_event_(event);
  }};
  std::unique_ptr<App> app_;
  std::string session_ = "7d1c9b0e-5a2f-4c3e-8f61-2b9a4d0c7e15";
  std::vector<std::string> sessions_;
  std::vector<std::string> profiles_;
  std::vector<std::string> invalidated_;
  bool recording_ = false;

 private:
  static constexpr const char* kSentinelRoot = "/sentinela";

  void seed_index() {
    for (const std::string& profile : profiles_) {
      try {
        store_remote_index(*app_->state->remote_index, profile, kSentinelRoot, WorkspaceSearchOptions{}, {});
      } catch (const AppError&) {
        // A failing save (fail_index_saves) keeps the snapshot in memory.
      }
    }
  }

  void collect_invalidations() {
    task_pool().wait_idle();
    for (const std::string& profile : profiles_) {
      if (!lookup_remote_index(*app_->state->remote_index, profile, kSentinelRoot, WorkspaceSearchOptions{})) {
        invalidated_.push_back(profile);
      }
    }
  }
};

}  // namespace qv::test
