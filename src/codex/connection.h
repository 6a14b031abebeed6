// One running app-server process of the Codex program and the JSON-RPC
// channel over its standard streams (one compact JSON object per line). Its
// reading thread routes the program's answers, notifications and requests;
// its error stream is drained on a thread of its own and never logged as
// text. Dropping the last handle kills the process group.
// The turn outcome holds a JSON value, so this header takes the JSON library;
// only the agent's own code includes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codex/codex_manager.h"
#include "json/json.h"

namespace qv {

class Process;
namespace rpc {
class Connection;
class StderrCollector;
}  // namespace rpc

class CodexConnection {
 public:
  CodexConnection();
  ~CodexConnection();
  CodexConnection(const CodexConnection&) = delete;
  CodexConnection& operator=(const CodexConnection&) = delete;

  std::string version;
  std::int64_t started_at = 0;
  std::atomic<std::uint64_t> request_count{0};
  std::atomic<std::uint64_t> request_failures{0};
  std::atomic<std::uint64_t> request_timeouts{0};

  // False once the program's output has ended.
  bool alive() const;
  std::size_t pending_requests() const;

  // Declared before `child` so that the process group is killed before the
  // channel's threads are joined.
  std::unique_ptr<rpc::Connection> channel;
  std::unique_ptr<rpc::StderrCollector> stderr_reader;
  std::unique_ptr<Process> child;
  std::atomic<std::size_t> pending{0};
};

// ---- runtime location ----
struct ResolvedCodexRuntime {
  std::filesystem::path executable;
  std::string version;
};

struct CodexVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const CodexVersion&, const CodexVersion&) = default;
};

// Accepts only a stable version written canonically ("0.160.0").
CodexVersion validate_codex_version(std::string_view text);
// The override, else the shipped copy beside the executable, else the
// repository's pinned copy; not_found when none is a file.
std::filesystem::path locate_codex_executable(const CodexManager::Locations& locations);
ResolvedCodexRuntime resolve_codex_launch_target(const CodexManager::Locations& locations);
// The active update unless `shipped_only` or an external program is named,
// else the located executable.
ResolvedCodexRuntime choose_codex_executable(const CodexManager::Locations& locations,
                                             const std::filesystem::path& runtime_dir, bool shipped_only);
// The standard locations of this build: QUORVALENT_CODEX_PATH,
// codex-runtime/bin/codex beside the running executable, the pinned npm copy.
CodexManager::Locations default_codex_locations();

// This process's environment for the program: CODEX_HOME set to `home`,
// the API credentials it must never take from here removed.
std::map<std::string, std::string> codex_child_environment(const std::filesystem::path& home);
// Whether QUORVALENT_CODEX_PATH is present (whatever its value): the user
// runs an external program and updated runtimes are switched off.
bool codex_override_present(const CodexManager::Locations& locations);

// "--version" within its wait: the version it reports, or none.
// Run with the program's own environment (CODEX_HOME the runtime folder).
std::optional<std::string> probe_codex_version(const std::filesystem::path& executable,
                                               const std::filesystem::path& runtime_dir);

// ---- launch and requests ----
// `shipped_only` passes over an active update (the fall-back start).
std::shared_ptr<CodexConnection> start_codex_app_server(CodexManager& manager, bool shipped_only = false);
// The live connection, launched when the slot holds none.
std::shared_ptr<CodexConnection> select_codex_runtime(CodexManager& manager);
// The live connection when there is one; never launches.
std::shared_ptr<CodexConnection> current_codex_connection(CodexManager& manager);

Json send_codex_request(CodexConnection& connection, std::string_view method, Json params);

struct CodexTurnConfig {
  std::string model;
  std::string reasoning;
  std::optional<std::string> service_tier;
  std::optional<std::uint64_t> config_revision;
  std::optional<std::string> config_source;
};

struct CodexTurnRequest {
  std::string method;
  const Json* params = nullptr;
  std::string user_intent_id;
  std::string thread_id;
  CodexTurnConfig config;
  std::string origin;
  std::optional<std::string> lease_key;
};

struct CodexTurnOutcome {
  std::optional<Json> result;
  std::optional<AppError> error;
  bool acknowledgement_lost = false;
};

// Sent exactly once, with a sanitised ledger line.
CodexTurnOutcome send_codex_turn_request(CodexConnection& connection, const CodexTurnRequest& request);

// Sends "turn/interrupt" on the live connection (launching one if needed).
void interrupt_codex_turn(CodexManager& manager, const std::string& thread_id, const std::string& turn_id);
// The interrupt command: owner check, interrupt, finish.
void codex_interrupt(CodexManager& manager, const std::string& window_label, const std::string& thread_id,
                     const std::string& turn_id);
// The window-close step: its pending approvals declined, its running turns
// interrupted (the program started only when it owns some), its policies
// removed.
void release_codex_window(CodexManager& manager, const std::string& window_label);

// The payload of "codex://event".
Json codex_event_payload(std::string_view method, const Json& params, std::string_view scope,
                         const std::optional<std::string>& window_id);

}  // namespace qv
