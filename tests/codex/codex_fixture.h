// An agent manager on a temporary data folder whose program is the scripted
// fake app server, with the events it sends kept for the test to read.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codex/codex_manager.h"
#include "codex/connection.h"
#include "json/json.h"
#include "json/parse.h"
#include "json/write.h"
#include "runtime/waits.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "workspace_trust/identity.h"
#include "workspace_trust/lease.h"
#include "workspace_trust/store.h"

namespace qv::test {

struct SentEvent {
  std::string window;  // empty: every window
  std::string name;
  Json payload;
};

class RecordedEvents {
 public:
  CodexEvents sink() {
    CodexEvents events;
    events.to_window = [this](std::string_view label, std::string_view name, const Json& payload) {
      std::lock_guard lock(mutex_);
      sent_.push_back({std::string(label), std::string(name), payload});
    };
    events.to_all = [this](std::string_view name, const Json& payload) {
      std::lock_guard lock(mutex_);
      sent_.push_back({"", std::string(name), payload});
    };
    return events;
  }
  std::vector<SentEvent> named(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<SentEvent> found;
    for (const SentEvent& event : sent_) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SentEvent> sent_;
};

// The AppError the body throws (a test failure when it throws none).
inline AppError caught(const std::function<void()>& body) {
  try {
    body();
  } catch (const AppError& error) {
    return error;
  }
  ADD_FAILURE() << "no error";
  return AppError(AppErrorKind::Internal, "");
}

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Makes the scripted fake app server the manager's program.
inline void use_fake_codex_program(CodexManager& manager) {
  CodexManager::Locations locations;
  locations.override_path = std::filesystem::path(QV_CODEX_FAKE_SERVER);
  locations.override_present = true;
  locations.shipped_version = "0.159.2";
  manager.set_locations(locations);
}

inline constexpr const char* kPinnedCodexMissing = "the pinned Codex program is missing (run scripts/install-deps)";

// The real program pinned in tests/services/codex as the only place the
// manager looks: not the environment, an override or a shipped copy. None
// when the checkout lacks it.
inline std::optional<CodexManager::Locations> pinned_codex_locations() {
  CodexManager::Locations locations = default_codex_locations();
  locations.from_environment = false;
  locations.override_path.reset();
  locations.override_present = false;
  locations.shipped.reset();
  if (!locations.development || !std::filesystem::is_regular_file(*locations.development)) return std::nullopt;
  return locations;
}

// Makes the pinned real program the manager's. Without it the calling test
// is skipped, or fails in CI, where scripts/install-deps has put it there.
#define QV_USE_PINNED_CODEX_PROGRAM(manager)                                      \
  do {                                                                            \
    const auto pinned_locations = ::qv::test::pinned_codex_locations();           \
    if (!pinned_locations) {                                                      \
      if (::qv::test::running_in_ci()) FAIL() << ::qv::test::kPinnedCodexMissing; \
      GTEST_SKIP() << ::qv::test::kPinnedCodexMissing;                            \
    }                                                                             \
    (manager).set_locations(*pinned_locations);                                   \
  } while (0)

// Ends the manager's running program, if any, while the manager stands.
inline void drop_codex_program(CodexManager& manager) {
  std::shared_ptr<CodexConnection> connection;
  {
    std::lock_guard lock(manager.process_mutex);
    connection = std::move(manager.process);
  }
  connection.reset();
}

class CodexFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    trust_ = load_workspace_trust_store(dir_.path() / "data");
    CodexManager::Handles handles;
    handles.workspace_trust = trust_;
    manager_ = create_codex_manager(dir_.path() / "data", handles);
    manager_->bind_events(events_.sink());
    CodexManager::Locations locations;
    locations.override_path = std::filesystem::path(QV_CODEX_FAKE_SERVER);
    locations.override_present = true;
    locations.shipped_version = "0.159.2";
    manager_->set_locations(locations);
  }
  void TearDown() override {
    // The program's connection goes first, while the manager and the events
    // it reports to still stand: its reading thread may be winding down.
    std::shared_ptr<CodexConnection> connection;
    {
      std::lock_guard lock(manager_->process_mutex);
      connection = std::move(manager_->process);
    }
    connection.reset();
    manager_.reset();
    ::unsetenv("FAKE_CODEX_SCENARIO");
    clear_wait_overrides();
  }

  // The fake follows `scenario`; every line it reads goes to record_path().
  void script(Json scenario) {
    scenario["record"] = record_path().string();
    ::setenv("FAKE_CODEX_SCENARIO", json::write_compact(scenario).c_str(), 1);
  }
  std::filesystem::path record_path() const { return dir_.path() / "received.jsonl"; }

  std::vector<Json> received() const {
    std::vector<Json> lines;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) {
      try {
        lines.push_back(json::parse(line));
      } catch (const std::exception&) {
        lines.push_back(Json(line));
      }
    }
    return lines;
  }
  std::vector<std::string> received_raw() const {
    std::vector<std::string> lines;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The answer the fake read for a request it sent with this id.
  std::optional<Json> answer_to(const Json& id) const {
    for (const Json& line : received()) {
      if (line.is_object() && line.contains("id") && line["id"] == id && !line.contains("method")) return line;
    }
    return std::nullopt;
  }

  std::shared_ptr<CodexConnection> launch() { return select_codex_runtime(*manager_); }

  // A conversation owned by `window`, maybe bound to a local folder.
  void own(const std::string& thread_id, const std::string& window) {
    record_codex_conversation_owner(*manager_, thread_id, window, std::nullopt, false);
  }

  // A trusted folder with a lease handed out; the lease key.
  std::string leased_folder(const std::string& name) {
    const auto path = dir_.path() / name;
    std::filesystem::create_directories(path);
    const WorkspaceIdentity identity = resolve_local_workspace_identity(path.string());
    record_workspace_trust_decision(*trust_, identity, WorkspaceTrustDecision::Trusted);
    return acquire_workspace_lease(*trust_, identity).workspace_id;
  }
  void restrict_folder(const std::string& name) {
    const WorkspaceIdentity identity = resolve_local_workspace_identity((dir_.path() / name).string());
    record_workspace_trust_decision(*trust_, identity, WorkspaceTrustDecision::Restricted);
  }
  std::filesystem::path folder_path(const std::string& name) const {
    return std::filesystem::canonical(dir_.path() / name);
  }

  static Json notification(const std::string& method, Json params) {
    Json message = Json::object();
    message["method"] = method;
    message["params"] = std::move(params);
    return Json{{"send", message}};
  }
  static Json server_request(const Json& id, const std::string& method, Json params) {
    Json message = Json::object();
    message["id"] = id;
    message["method"] = method;
    if (!params.is_null()) message["params"] = std::move(params);
    return Json{{"send", message}};
  }

  TempDir dir_;
  std::shared_ptr<WorkspaceTrustStore> trust_;
  RecordedEvents events_;
  std::shared_ptr<CodexManager> manager_;
};

}  // namespace qv::test
