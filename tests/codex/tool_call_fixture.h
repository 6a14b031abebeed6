// The whole application with the scripted fake app server as its agent
// program: a test sends "item/tool/call" requests from the fake, answers
// approvals through the application's commands and reads back the answers
// the fake recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "codex/codex_manager.h"
#include "codex/connection.h"
#include "codex_fixture.h"
#include "commands/codex/codex_commands.h"
#include "json/json.h"
#include "json/parse.h"
#include "json/write.h"
#include "local/local_paths.h"
#include "local/local_registry.h"
#include "state/app_state.h"
#include "workspace_trust/identity.h"
#include "workspace_trust/lease.h"
#include "workspace_trust/store.h"

namespace qv::test {

class ToolCallFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Events reach the fake host's windows, as once any agent command ran.
    (void)codex_manager_of(*app_);
    use_fake_codex_program(codex());
  }
  void TearDown() override {
    // A test skipped for a missing service never built the application.
    if (app_ && app_->state && app_->state->get<CodexManager>()) drop_codex_program(codex());
    ::unsetenv("FAKE_CODEX_SCENARIO");
    AppFixture::TearDown();
  }

  CodexManager& codex() { return *app_->state->get<CodexManager>(); }

  // One "item/tool/call" request of the program.
  static Json tool_call(const Json& id, const std::string& thread, const std::string& tool, Json arguments,
                        std::optional<std::string> turn = "u1") {
    Json params = Json::object();
    params["namespace"] = "quorvalent";
    params["tool"] = tool;
    params["threadId"] = thread;
    if (turn) params["turnId"] = *turn;
    if (!arguments.is_null()) params["arguments"] = std::move(arguments);
    return request(id, params);
  }
  static Json request(const Json& id, Json params) {
    Json message = Json::object();
    message["id"] = id;
    message["method"] = "item/tool/call";
    message["params"] = std::move(params);
    return Json{{"send", message}};
  }

  // The fake sends `requests` (actions) in order; answers are read with
  // answer().
  void send_from_program(const Json& requests) {
    Json scenario = Json{{"methods", Json{{"sync", Json{{"before", requests}, {"result", true}}}}}};
    scenario["record"] = record_path().string();
    ::setenv("FAKE_CODEX_SCENARIO", json::write_compact(scenario).c_str(), 1);
    auto connection = select_codex_runtime(codex());
    send_codex_request(*connection, "sync", Json::object());
  }

  std::filesystem::path record_path() const { return dir_.path() / "received.jsonl"; }

  std::optional<Json> recorded_answer(const Json& id) const {
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) {
      try {
        Json parsed = json::parse(line);
        if (parsed.is_object() && parsed.contains("id") && parsed["id"] == id && !parsed.contains("method")) {
          return parsed;
        }
      } catch (const std::exception&) {
      }
    }
    return std::nullopt;
  }
  // The result the program received for its request `id`.
  Json answer(const Json& id, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    EXPECT_TRUE(eventually([&] { return recorded_answer(id).has_value(); }, limit)) << id.dump();
    const auto found = recorded_answer(id);
    return found ? (*found)["result"] : Json();
  }
  static std::string text_of(const Json& result) { return result["contentItems"][0]["text"].get<std::string>(); }

  // The approvals announced so far.
  std::vector<FakeHost::Event> approvals() const { return events("codex://approval"); }
  bool resolved(const std::string& approval_id) const {
    for (const auto& event : events("codex://approval-resolved")) {
      if (event.payload["approvalId"] == approval_id) return true;
    }
    return false;
  }
  // Waits for the n-th approval (from 1) and answers it from `window`.
  Json decide(std::size_t nth, bool approved, const std::string& window = "main") {
    EXPECT_TRUE(eventually([&] { return approvals().size() >= nth; })) << nth;
    if (approvals().size() < nth) return Json();
    const Json request = approvals()[nth - 1].payload;
    (void)ok("codex_respond_approval", Json{{"approvalId", request["id"]}, {"approved", approved}}, window);
    return request;
  }

  // A conversation of `window` bound to a trusted local folder it may write
  // in; the folder.
  std::filesystem::path local_conversation(const std::string& thread, const std::string& window, bool full_access,
                                           const std::string& name = "ws") {
    const std::filesystem::path path = folder(name);
    const WorkspaceIdentity identity = resolve_local_workspace_identity(path.string());
    record_workspace_trust_decision(*app_->state->get<WorkspaceTrustStore>(), identity,
                                    WorkspaceTrustDecision::Trusted);
    lease_keys_[thread] = acquire_workspace_lease(*app_->state->get<WorkspaceTrustStore>(), identity).workspace_id;
    record_codex_conversation_owner(codex(), thread, window, std::nullopt, full_access);
    bind_codex_conversation_workspace(codex(), thread, lease_keys_[thread], path.string(), false);
    (void)authorize_local_root(*app_->state->get<LocalRegistry>()->roots, path.string());
    return path;
  }
  void restrict_folder(const std::filesystem::path& path) {
    record_workspace_trust_decision(*app_->state->get<WorkspaceTrustStore>(),
                                    resolve_local_workspace_identity(path.string()),
                                    WorkspaceTrustDecision::Restricted);
  }

  std::map<std::string, std::string> lease_keys_;
};

}  // namespace qv::test
