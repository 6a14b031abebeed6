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

#include "errors/app_error.h"
#include "json/json.h"
#include "remote_files/remote_index.h"
#include "runtime/task_pool.h"
#include "runtime/waits.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"
#include "support/app_harness.h"

namespace qv::test {

using Answer = CallAnswer;

template <class Base>
class WithSessionApp : public Base, public AppHarness {
 protected:
  // The base's own helper for a remote folder.
  using Base::folder;

  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    override_wait("startup.accelerator_keys_delay", std::chrono::milliseconds(1));
    start_app(dir_.path(), {"main", "other"});
    add_session(session_, "perfil-1");
  }

  void TearDown() override {
    if (app_) {
      task_pool().wait_idle();
      app_->state->get<SshSessionRegistry>()->sessions->write([&](auto& entries) {
        for (const std::string& id : sessions_) entries.erase(id);
      });
      // The start-up leaves a delayed task on the main loop that refers to
      // the application: let it run while the application still exists.
      finish_app(std::chrono::milliseconds(20));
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
    app_->state->get<SshSessionRegistry>()->sessions->write(
        [&](auto& entries) { entries.emplace(id, std::move(entry)); });
    sessions_.push_back(id);
    if (!profile.empty() && std::find(profiles_.begin(), profiles_.end(), profile) == profiles_.end()) {
      profiles_.push_back(profile);
    }
  }

  // Starts a command without waiting for its answer.
  std::future<Answer> start(const std::string& command, Json args = Json::object(),
                            const std::string& window = "main") override {
    if (recording_) seed_index();
    return AppHarness::start(command, std::move(args), window);
  }
  Answer call(const std::string& command, Json args = Json::object(), const std::string& window = "main") override {
    Answer answer = AppHarness::call(command, std::move(args), window);
    if (recording_) collect_invalidations();
    return answer;
  }
  // The rejection (fails the test when the call succeeded).
  Json refused(const std::string& command, Json args = Json::object(), const std::string& window = "main") {
    return error(command, std::move(args), window);
  }

  // From now on every command runs with a snapshot of each session's profile
  // in the application's index; a snapshot gone once the command (and what
  // it left running) ended counts as an invalidation of that profile.
  void record_invalidations() { recording_ = true; }

  // From now on the index cannot save itself: a folder stands where its
  // temporary file goes. What it changes in memory still counts.
  void fail_index_saves() {
    std::filesystem::create_directories(dir_.path() / (std::string(kRemoteIndexFileName) + ".tmp") / "held");
  }

  // The profiles whose index was invalidated, one entry per command.
  std::vector<std::string> invalidated() { return invalidated_; }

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
        store_remote_index(*app_->state->get<RemoteIndexStore>(), profile, kSentinelRoot, WorkspaceSearchOptions{}, {});
      } catch (const AppError&) {
        // A failing save (fail_index_saves) keeps the snapshot in memory.
      }
    }
  }

  void collect_invalidations() {
    task_pool().wait_idle();
    for (const std::string& profile : profiles_) {
      if (!lookup_remote_index(*app_->state->get<RemoteIndexStore>(), profile, kSentinelRoot,
                               WorkspaceSearchOptions{})) {
        invalidated_.push_back(profile);
      }
    }
  }
};

}  // namespace qv::test
