// The agent manager: the one record through which the back end drives the
// Codex program. It owns the program's home folder, the maps every
// connection's router shares (approvals, conversation policies, running
// turns, the mutation coordinator, the change tracker) and the slot of the
// running app-server connection. The maps outlive any one process of the
// program; conversation policies last until their window closes.
//
// Lock order where two are held together: turns before policies, and turns
// before the library before the change tracker (a conversation's deletion).
// Every other lock is taken alone, for one lookup or change, never across a
// wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_tools/agent_tool.h"
#include "codex/agent_revocation.h"
#include "codex/change_tracker.h"
#include "codex/mutation_coordinator.h"
#include "codex/runtime_update/registry.h"
#include "errors/app_error.h"
#include "json/json_fwd.h"
#include "runtime/oneshot.h"
#include "runtime/sync.h"
#include "runtime/waits.h"

namespace qv {

class StoreNotices;

namespace rpc {
class Responder;
}

class ProfileStore;
class SshSessionRegistry;
class DatabaseManager;
class LocalRegistry;
class ApiClientStore;
class ApiHttpState;
class WorkspaceTrustStore;
class CodexConnection;
class CodexHistoryStore;
class KeyedLocks;
struct CodexConnectionHooks;
struct S3TestEndpoint;

// Where the agent's S3 tools send their requests instead of AWS: set only by
// tests and the headless tool, for a local S3-compatible server; empty in the
// application.
class CodexS3Endpoint {
 public:
  void set(std::shared_ptr<const S3TestEndpoint> endpoint) {
    std::lock_guard lock(mutex_);
    endpoint_ = std::move(endpoint);
  }
  std::shared_ptr<const S3TestEndpoint> get() const {
    std::lock_guard lock(mutex_);
    return endpoint_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const S3TestEndpoint> endpoint_;
};

inline constexpr std::string_view kCodexLogTarget = "tervanel_osmeki_lib::codex";
inline constexpr std::string_view kCodexLedgerTarget = "quorvalent::codex_turn_ledger";

// How long a request to the program waits for its answer.
inline constexpr NamedWait kCodexRequestWait{"codex.request", std::chrono::seconds(60)};
// How long "--version" may take before the expected version is assumed.
inline constexpr NamedWait kCodexVersionProbeWait{"codex.version_probe", std::chrono::seconds(10)};

// Running turns of conversations bound to no workspace are filed here.
inline constexpr std::string_view kUnboundTurnKey = "__quorvalent_unbound__";
// The turn ends remembered for starts not yet confirmed.
inline constexpr std::size_t kFinishedEarlyLimit = 256;

// Where events go: one window by label, or every window. Deliveries that fail
// are dropped by the sink.
struct CodexEvents {
  std::function<void(std::string_view window_label, std::string_view event, const Json& payload)> to_window;
  std::function<void(std::string_view event, const Json& payload)> to_all;
};

struct CodexConversationPolicy {
  // Empty: no owner; such a conversation matches no window.
  std::string owner_label;
  std::vector<std::string> instruction_sources;
  std::optional<std::string> profile_id;
  std::optional<std::string> lease_key;
  std::optional<std::string> local_root;
  std::optional<std::string> remote_root;
  std::optional<std::string> browser_session_id;
  bool full_access = false;
  bool browser_control = false;
};

struct CodexTurnPair {
  std::string thread_id;
  std::string turn_id;
  friend bool operator==(const CodexTurnPair&, const CodexTurnPair&) = default;
  friend auto operator<=>(const CodexTurnPair&, const CodexTurnPair&) = default;
};

struct CodexTurnRegistry {
  std::deque<CodexTurnPair> finished_early;
  std::map<std::string, std::set<CodexTurnPair>> running;
  std::set<std::string> starting;
  std::set<std::string> unacknowledged;
};

struct CodexApprovalRequest {
  std::string id;
  std::string kind;
  std::string title;
  std::string description;
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  std::optional<std::string> target;
  std::optional<std::string> new_content;
  std::optional<std::string> old_content;
};

// The approval record as the window sees it: all nine members, absent ones null.
Json codex_approval_request_json(const CodexApprovalRequest& request);
// {"approvalId": ...}: the payload of "codex://approval-resolved".
Json codex_approval_resolved_json(const std::string& approval_id);

// One pending decision. A runtime request is answered on its connection; a
// tool call through its one-shot reply.
struct PendingCodexApproval {
  enum class Variant { RuntimeRequest, ToolCall };
  Variant variant = Variant::RuntimeRequest;
  std::string method;
  std::string owner_label;
  std::optional<std::string> lease_key;
  // The conversation asking; a deleted conversation's approvals go with it.
  std::optional<std::string> thread_id;
  // Runtime request: answers the program's request once.
  std::shared_ptr<rpc::Responder> responder;
  // Tool call: true for yes.
  std::optional<OneShot<bool>::Promise> reply;
};

// Runs one tool call of the program; throws AppError for a failure, which is
// answered as the tool's failed output.
using CodexToolDispatcher = std::function<Json(const Json& params)>;

class CodexManager final : public AgentRevocation, public std::enable_shared_from_this<CodexManager> {
 public:
  // What the manager itself works with. The areas' tools take their own
  // handles from the application's state.
  struct Handles {
    std::shared_ptr<ProfileStore> profiles;
    std::shared_ptr<WorkspaceTrustStore> workspace_trust;
  };

  CodexManager(std::filesystem::path runtime_dir, Handles handles);
  ~CodexManager() override;

  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  const Handles& handles() const { return handles_; }

  Guarded<std::unordered_map<std::string, PendingCodexApproval>> approvals{"lock de aprovações do Codex envenenado"};
  Guarded<std::unordered_map<std::string, CodexConversationPolicy>> policies{"lock de políticas do Codex envenenado"};
  Guarded<CodexTurnRegistry> turns{"lock de turnos do Codex envenenado"};
  // The agent's changing tool calls queue here, per workspace.
  CodexMutationCoordinator mutations;
  CodexChangeTracker changes;
  // The saved conversations and projects, read by their first use.
  std::shared_ptr<CodexHistoryStore> history;

  // The connection slot. Held for the whole of a launch, so launches never
  // overlap; no other lock is taken while waiting for it.
  std::mutex process_mutex;
  std::shared_ptr<CodexConnection> process;

  // Where the manager's events go once the application has told it; until
  // then nothing can be pending, since nothing has been launched.
  void bind_events(CodexEvents events);
  CodexEvents events() const;

  // Filled by the agent's tools; until then every tool call is answered as
  // failed.
  void set_tool_dispatcher(CodexToolDispatcher dispatcher);
  CodexToolDispatcher tool_dispatcher() const;

  // The workbench tools the agent is offered, as the areas declare them;
  // none until the application gives them.
  void set_agent_tools(std::shared_ptr<const AgentTools> tools);
  std::shared_ptr<const AgentTools> agent_tools() const;

  // What the areas that own the conversations' connections give them; none
  // until the application gives them.
  void set_connection_hooks(std::shared_ptr<const CodexConnectionHooks> hooks);
  std::shared_ptr<const CodexConnectionHooks> connection_hooks() const;

  // For tests: what the program is looked up as and which version it is
  // expected to report.
  struct Locations {
    // Read again from the environment and this executable at each launch.
    bool from_environment = false;
    std::optional<std::filesystem::path> override_path;
    bool override_present = false;
    std::optional<std::filesystem::path> shipped;
    std::optional<std::filesystem::path> development;
    std::string shipped_version;
  };
  void set_locations(Locations locations);
  Locations locations() const;

  // Runtime installs hold it for their whole run and restores for theirs;
  // it is only ever tried, never awaited.
  std::mutex runtime_update_lock;
  // Where runtime updates come from: the public registry, or a test's own.
  void set_registry(CodexRegistryEndpoint endpoint);
  CodexRegistryEndpoint registry() const;

  // Trust revocation of one workspace.
  void resolve_codex_approvals(App& app, const std::string& workspace_id) override;
  std::vector<AgentTurnRef> take_workspace_turns(const std::string& workspace_id) override;
  void interrupt_codex_turn(App& app, const AgentTurnRef& turn) override;

 private:
  const std::filesystem::path runtime_dir_;
  const Handles handles_;
  mutable std::mutex config_mutex_;
  CodexEvents events_;
  CodexToolDispatcher tool_dispatcher_;
  std::shared_ptr<const AgentTools> agent_tools_;
  std::shared_ptr<const CodexConnectionHooks> connection_hooks_;
  Locations locations_;
  CodexRegistryEndpoint registry_;
};

// The manager's conversation library and trust store; an internal error when
// the application was built without them.
CodexHistoryStore& codex_history_of(CodexManager& manager);
WorkspaceTrustStore& codex_trust_of(CodexManager& manager);

// Creates the runtime folder (with its parents) and the empty maps, and loads
// the conversation library. Throws the I/O error's AppError when the folder
// cannot be made, and the library's refusal.
std::shared_ptr<CodexManager> create_codex_manager(const std::filesystem::path& data_dir,
                                                   CodexManager::Handles handles,
                                                   std::shared_ptr<StoreNotices> notices = nullptr);

// The health snapshot: {"codex": {...}}.
Json serialize_codex_runtime_health(CodexManager& manager);

// ---- turn registry ----
void refuse_concurrent_turn(CodexManager& manager, const std::string& thread_id);
bool conversation_has_turn(const CodexTurnRegistry& registry, const std::string& thread_id);

class CodexTurnStartGuard {
 public:
  CodexTurnStartGuard(std::shared_ptr<CodexManager> manager, std::string thread_id)
      : manager_(std::move(manager)), thread_id_(std::move(thread_id)) {}
  CodexTurnStartGuard(CodexTurnStartGuard&& other) noexcept
      : manager_(std::move(other.manager_)), thread_id_(std::move(other.thread_id_)), done_(other.done_) {
    other.done_ = true;
  }
  CodexTurnStartGuard& operator=(CodexTurnStartGuard&&) = delete;
  ~CodexTurnStartGuard();

  const std::string& thread_id() const { return thread_id_; }
  // Confirmed by the program: running under the lease key (or unbound),
  // unless its end already came.
  void register_turn(const std::optional<std::string>& lease_key, const std::string& turn_id);
  // The acknowledgement was lost: the conversation stays blocked.
  void mark_unacknowledged();

 private:
  std::shared_ptr<CodexManager> manager_;
  std::string thread_id_;
  bool done_ = false;
};

CodexTurnStartGuard reserve_codex_turn_start(const std::shared_ptr<CodexManager>& manager,
                                             const std::string& thread_id);
void finish_codex_turn(CodexManager& manager, const std::string& thread_id, const std::string& turn_id);
std::size_t count_running_turns(const CodexTurnRegistry& registry);
// Whether a git change in the workspace must wait for the agent.
bool workspace_has_active_turn(CodexManager& manager, const std::string& workspace_key);

// ---- policies ----
void check_codex_conversation_owner(CodexManager& manager, const std::string& thread_id,
                                    const std::string& window_label);
void set_codex_browser_binding(CodexManager& manager, const std::string& thread_id, const std::string& window_label,
                               const std::optional<std::string>& browser_session_id, bool enabled);
void record_codex_conversation_owner(CodexManager& manager, const std::string& thread_id,
                                     const std::string& owner_label, const std::optional<std::string>& profile_id,
                                     bool full_access);
void bind_codex_conversation_workspace(CodexManager& manager, const std::string& thread_id,
                                       const std::string& lease_key, const std::string& folder, bool remote);
void ensure_codex_conversation_window(CodexManager& manager, const std::string& thread_id,
                                      const std::string& window_label);
void set_codex_instruction_sources(CodexManager& manager, const std::string& thread_id,
                                   std::vector<std::string> sources);
std::optional<CodexConversationPolicy> codex_policy_of(CodexManager& manager, const std::string& thread_id);
// Whether a runtime approval request may be put to the user at all.
bool codex_approval_in_scope(const CodexConversationPolicy& policy, const Json& params);

// ---- approvals ----
CodexApprovalRequest build_codex_approval_request(std::string_view method, const Json& params);
// Throws not_found, permission_denied, or workspace_untrusted after a yes on
// a workspace that lost its trust (the program is told "decline").
void respond_codex_approval(CodexManager& manager, const std::string& window_label, const std::string& approval_id,
                            bool approved);
void resolve_codex_approvals(CodexManager& manager, const std::string& lease_key);
// Declines and announces every approval pending for the window.
void decline_window_codex_approvals(CodexManager& manager, const std::string& window_label);
// Declines and announces every approval pending for the conversation.
void decline_thread_codex_approvals(CodexManager& manager, const std::string& thread_id);
// Declines one settled entry and tells its window.
void settle_codex_approval(const CodexEvents& events, const std::string& approval_id,
                           const PendingCodexApproval& approval);

}  // namespace qv
