#include "codex/codex_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "codex/connection.h"
#include "codex/history_store.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "rpc/connection.h"
#include "text/uuid.h"
#include "workspace_trust/lease.h"

// The approval record a window receives; never read back.
template <>
struct qv::json::Codec<qv::CodexApprovalRequest> : qv::json::Record<qv::CodexApprovalRequest> {
  using T = qv::CodexApprovalRequest;
  static constexpr std::string_view name = "CodexApprovalRequest";
  static constexpr auto fields = std::tuple{Field{"id", &T::id},
                                            Field{"kind", &T::kind},
                                            Field{"title", &T::title},
                                            Field{"description", &T::description},
                                            Field{"command", &T::command},
                                            Field{"cwd", &T::cwd},
                                            Field{"target", &T::target},
                                            Field{"newContent", &T::new_content},
                                            Field{"oldContent", &T::old_content}};
};

namespace qv {
namespace {

constexpr std::string_view kTurnInProgress = "Esta conversa do Codex já possui um turno em andamento.";

// The payload of "codex://approval-resolved".
struct CodexApprovalResolved {
  std::string approval_id;
};

struct CodexApprovalResolvedForm {
  static constexpr std::string_view name = "CodexApprovalResolved";
  static constexpr auto fields = std::tuple{json::Field{"approvalId", &CodexApprovalResolved::approval_id}};
};

// The program's session as the health snapshot tells it: zeros and no start
// time while none runs.
struct CodexRuntimeHealth {
  bool alive = false;
  std::optional<std::int64_t> started_at;
  std::uint64_t request_count = 0;
  std::uint64_t request_failures = 0;
  std::uint64_t request_timeouts = 0;
  std::uint64_t pending_requests = 0;
  std::uint64_t pending_approvals = 0;
  std::uint64_t active_turns = 0;
};

struct CodexRuntimeHealthForm {
  using H = CodexRuntimeHealth;
  static constexpr std::string_view name = "CodexRuntimeHealth";
  static constexpr auto fields = std::tuple{json::Field{"alive", &H::alive},
                                            json::Field{"startedAt", &H::started_at},
                                            json::Field{"requestCount", &H::request_count},
                                            json::Field{"requestFailures", &H::request_failures},
                                            json::Field{"requestTimeouts", &H::request_timeouts},
                                            json::Field{"pendingRequests", &H::pending_requests},
                                            json::Field{"pendingApprovals", &H::pending_approvals},
                                            json::Field{"activeTurns", &H::active_turns}};
};

struct CodexHealthReport {
  CodexRuntimeHealth codex;
};

struct CodexHealthReportForm {
  static constexpr std::string_view name = "CodexHealthReport";
  static constexpr auto fields =
      std::tuple{json::Field{"codex", &CodexHealthReport::codex, json::kRequired,
                             json::With<json::Record<CodexRuntimeHealth, CodexRuntimeHealthForm>>{}}};
};

AppError other_window_conversation() { return permission_denied_error("conversa do Codex pertencente a outra janela"); }

bool has_member(const Json& params) { return params.is_object() && !params.empty(); }

const std::string* text_member(const Json& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  const auto found = params.find(std::string(name));
  return found != params.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

Json decision_of(bool accepted) {
  Json result = Json::object();
  result["decision"] = accepted ? "accept" : "decline";
  return result;
}

// The lease holds when the approval has none, or its workspace is still
// trusted under it.
bool lease_holds(CodexManager& manager, const std::optional<std::string>& lease_key) {
  if (!lease_key) return true;
  const auto& trust = manager.handles().workspace_trust;
  return trust && find_workspace_lease(*trust, *lease_key);
}

void answer(const PendingCodexApproval& approval, bool yes) {
  if (approval.variant == PendingCodexApproval::Variant::RuntimeRequest) {
    if (approval.responder) approval.responder->reply(decision_of(yes));
  } else if (approval.reply) {
    approval.reply->set(yes);
  }
}

}  // namespace

Json codex_approval_request_json(const CodexApprovalRequest& request) { return json::encode(request); }

Json codex_approval_resolved_json(const std::string& approval_id) {
  return json::Record<CodexApprovalResolved, CodexApprovalResolvedForm>::encode(CodexApprovalResolved{approval_id});
}

CodexManager::CodexManager(std::filesystem::path runtime_dir, Handles handles)
    : runtime_dir_(std::move(runtime_dir)), handles_(std::move(handles)) {}

CodexManager::~CodexManager() = default;

void CodexManager::bind_events(CodexEvents events) {
  std::lock_guard lock(config_mutex_);
  events_ = std::move(events);
}

CodexEvents CodexManager::events() const {
  std::lock_guard lock(config_mutex_);
  return events_;
}

void CodexManager::set_tool_dispatcher(CodexToolDispatcher dispatcher) {
  std::lock_guard lock(config_mutex_);
  tool_dispatcher_ = std::move(dispatcher);
}

CodexToolDispatcher CodexManager::tool_dispatcher() const {
  std::lock_guard lock(config_mutex_);
  return tool_dispatcher_;
}

void CodexManager::set_agent_tools(std::shared_ptr<const AgentTools> tools) {
  std::lock_guard lock(config_mutex_);
  agent_tools_ = std::move(tools);
}

std::shared_ptr<const AgentTools> CodexManager::agent_tools() const {
  std::lock_guard lock(config_mutex_);
  return agent_tools_;
}

void CodexManager::set_connection_hooks(std::shared_ptr<const CodexConnectionHooks> hooks) {
  std::lock_guard lock(config_mutex_);
  connection_hooks_ = std::move(hooks);
}

std::shared_ptr<const CodexConnectionHooks> CodexManager::connection_hooks() const {
  std::lock_guard lock(config_mutex_);
  return connection_hooks_;
}

void CodexManager::set_locations(Locations locations) {
  std::lock_guard lock(config_mutex_);
  locations_ = std::move(locations);
}

CodexManager::Locations CodexManager::locations() const {
  std::lock_guard lock(config_mutex_);
  return locations_;
}

void CodexManager::set_registry(CodexRegistryEndpoint endpoint) {
  std::lock_guard lock(config_mutex_);
  registry_ = std::move(endpoint);
}

CodexRegistryEndpoint CodexManager::registry() const {
  std::lock_guard lock(config_mutex_);
  return registry_;
}

void CodexManager::resolve_codex_approvals(App&, const std::string& workspace_id) {
  qv::resolve_codex_approvals(*this, workspace_id);
}

std::vector<AgentTurnRef> CodexManager::take_workspace_turns(const std::string& workspace_id) {
  std::vector<AgentTurnRef> taken;
  auto registry = turns.lock();
  const auto found = registry->running.find(workspace_id);
  if (found == registry->running.end()) return taken;
  for (const CodexTurnPair& pair : found->second) taken.push_back({pair.thread_id, pair.turn_id});
  registry->running.erase(found);
  return taken;
}

void CodexManager::interrupt_codex_turn(App&, const AgentTurnRef& turn) {
  qv::interrupt_codex_turn(*this, turn.conversation_id, turn.turn_id);
}

std::shared_ptr<CodexManager> create_codex_manager(const std::filesystem::path& data_dir,
                                                   CodexManager::Handles handles,
                                                   std::shared_ptr<StoreNotices> notices) {
  const std::filesystem::path runtime_dir = data_dir / "codex-runtime";
  std::error_code error;
  std::filesystem::create_directories(runtime_dir, error);
  if (!error && !std::filesystem::is_directory(runtime_dir, error)) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) throw app_error_from_io(error);
  auto manager = std::make_shared<CodexManager>(runtime_dir, std::move(handles));
  // The conversation library grows with use: it is read by its first use,
  // not before the application's first answer.
  manager->history = open_codex_history(data_dir, std::move(notices));
  manager->set_locations(default_codex_locations());
  return manager;
}

Json serialize_codex_runtime_health(CodexManager& manager) {
  std::shared_ptr<CodexConnection> connection;
  {
    std::lock_guard lock(manager.process_mutex);
    connection = manager.process;
  }
  const std::size_t approvals = manager.approvals.lock()->size();
  const std::size_t active = count_running_turns(*manager.turns.lock());
  CodexHealthReport report;
  CodexRuntimeHealth& health = report.codex;
  if (connection) {
    health.alive = connection->alive();
    health.started_at = connection->started_at;
    health.request_count = connection->request_count.load();
    health.request_failures = connection->request_failures.load();
    health.request_timeouts = connection->request_timeouts.load();
    health.pending_requests = connection->pending_requests();
  }
  health.pending_approvals = approvals;
  health.active_turns = active;
  return json::Record<CodexHealthReport, CodexHealthReportForm>::encode(report);
}

// ---- turn registry ----

bool conversation_has_turn(const CodexTurnRegistry& registry, const std::string& thread_id) {
  if (registry.starting.contains(thread_id) || registry.unacknowledged.contains(thread_id)) return true;
  for (const auto& [key, pairs] : registry.running) {
    for (const CodexTurnPair& pair : pairs) {
      if (pair.thread_id == thread_id) return true;
    }
  }
  return false;
}

void refuse_concurrent_turn(CodexManager& manager, const std::string& thread_id) {
  if (conversation_has_turn(*manager.turns.lock(), thread_id)) throw validation_error(kTurnInProgress);
}

CodexTurnStartGuard reserve_codex_turn_start(const std::shared_ptr<CodexManager>& manager,
                                             const std::string& thread_id) {
  // Checked and reserved in one hold of the lock; refused after it, since a
  // failure thrown while it is held would poison it.
  bool reserved = false;
  {
    auto registry = manager->turns.lock();
    if (!conversation_has_turn(*registry, thread_id)) reserved = registry->starting.insert(thread_id).second;
  }
  if (!reserved) throw validation_error(kTurnInProgress);
  return CodexTurnStartGuard(manager, thread_id);
}

CodexTurnStartGuard::~CodexTurnStartGuard() {
  if (done_ || !manager_) return;
  try {
    manager_->turns.lock()->starting.erase(thread_id_);
  } catch (...) {
    // A poisoned registry refuses every later start anyway.
  }
}

void CodexTurnStartGuard::register_turn(const std::optional<std::string>& lease_key, const std::string& turn_id) {
  auto registry = manager_->turns.lock();
  registry->starting.erase(thread_id_);
  done_ = true;
  const CodexTurnPair pair{thread_id_, turn_id};
  auto early = std::find(registry->finished_early.begin(), registry->finished_early.end(), pair);
  if (early != registry->finished_early.end()) {
    registry->finished_early.erase(early);
    return;
  }
  registry->running[lease_key ? *lease_key : std::string(kUnboundTurnKey)].insert(pair);
}

void CodexTurnStartGuard::mark_unacknowledged() {
  auto registry = manager_->turns.lock();
  registry->starting.erase(thread_id_);
  registry->unacknowledged.insert(thread_id_);
  done_ = true;
}

void finish_codex_turn(CodexManager& manager, const std::string& thread_id, const std::string& turn_id) {
  auto registry = manager.turns.lock();
  const bool was_blocked = registry->unacknowledged.erase(thread_id) > 0;
  const CodexTurnPair pair{thread_id, turn_id};
  bool was_running = false;
  for (auto it = registry->running.begin(); it != registry->running.end();) {
    if (it->second.erase(pair) > 0) was_running = true;
    it = it->second.empty() ? registry->running.erase(it) : std::next(it);
  }
  if (was_blocked || was_running) return;
  auto& early = registry->finished_early;
  if (std::find(early.begin(), early.end(), pair) != early.end()) return;
  early.push_back(pair);
  while (early.size() > kFinishedEarlyLimit) early.pop_front();
}

std::size_t count_running_turns(const CodexTurnRegistry& registry) {
  std::size_t count = 0;
  for (const auto& [key, pairs] : registry.running) count += pairs.size();
  return count;
}

bool workspace_has_active_turn(CodexManager& manager, const std::string& workspace_key) {
  auto registry = manager.turns.lock();
  auto policies = manager.policies.lock();
  if (const auto found = registry->running.find(workspace_key);
      found != registry->running.end() && !found->second.empty()) {
    return true;
  }
  const auto bound_here = [&](const std::string& thread_id) {
    const auto policy = policies->find(thread_id);
    return policy != policies->end() && policy->second.lease_key && *policy->second.lease_key == workspace_key;
  };
  return std::any_of(registry->starting.begin(), registry->starting.end(), bound_here) ||
         std::any_of(registry->unacknowledged.begin(), registry->unacknowledged.end(), bound_here);
}

// ---- policies ----

std::optional<CodexConversationPolicy> codex_policy_of(CodexManager& manager, const std::string& thread_id) {
  auto policies = manager.policies.lock();
  const auto found = policies->find(thread_id);
  if (found == policies->end()) return std::nullopt;
  return found->second;
}

void check_codex_conversation_owner(CodexManager& manager, const std::string& thread_id,
                                    const std::string& window_label) {
  std::string owner;
  {
    auto policies = manager.policies.lock();
    const auto found = policies->find(thread_id);
    if (found != policies->end()) owner = found->second.owner_label;
  }
  if (owner.empty() || owner == window_label) return;
  throw other_window_conversation();
}

void set_codex_browser_binding(CodexManager& manager, const std::string& thread_id, const std::string& window_label,
                               const std::optional<std::string>& browser_session_id, bool enabled) {
  enum class Refusal { None, NoPolicy, OtherWindow, NoSession } refusal = Refusal::None;
  {
    auto policies = manager.policies.lock();
    const auto found = policies->find(thread_id);
    if (found == policies->end()) {
      refusal = Refusal::NoPolicy;
    } else if (found->second.owner_label.empty() || found->second.owner_label != window_label) {
      refusal = Refusal::OtherWindow;
    } else if (enabled && (!browser_session_id || browser_session_id->empty())) {
      refusal = Refusal::NoSession;
    } else if (enabled) {
      found->second.browser_control = true;
      found->second.browser_session_id = browser_session_id;
    } else {
      found->second.browser_control = false;
      found->second.browser_session_id.reset();
    }
  }
  switch (refusal) {
    case Refusal::None:
      return;
    case Refusal::NoPolicy:
      throw not_found_error("conversa do Codex");
    case Refusal::OtherWindow:
      throw other_window_conversation();
    case Refusal::NoSession:
      throw validation_error("Selecione uma sessão do navegador antes de permitir o controle.");
  }
}

void record_codex_conversation_owner(CodexManager& manager, const std::string& thread_id,
                                     const std::string& owner_label, const std::optional<std::string>& profile_id,
                                     bool full_access) {
  auto policies = manager.policies.lock();
  CodexConversationPolicy& policy = (*policies)[thread_id];
  policy.owner_label = owner_label;
  policy.full_access = full_access;
  policy.profile_id = profile_id;
}

void bind_codex_conversation_workspace(CodexManager& manager, const std::string& thread_id,
                                       const std::string& lease_key, const std::string& folder, bool remote) {
  refuse_concurrent_turn(manager, thread_id);
  auto policies = manager.policies.lock();
  CodexConversationPolicy& policy = (*policies)[thread_id];
  policy.lease_key = lease_key;
  if (remote) {
    policy.remote_root = folder;
    policy.local_root.reset();
  } else {
    policy.local_root = folder;
    policy.remote_root.reset();
  }
}

void ensure_codex_conversation_window(CodexManager& manager, const std::string& thread_id,
                                      const std::string& window_label) {
  std::string owner;
  {
    auto policies = manager.policies.lock();
    const auto found = policies->find(thread_id);
    if (found != policies->end()) owner = found->second.owner_label;
  }
  if (owner.empty() || owner == window_label) return;
  if (conversation_has_turn(*manager.turns.lock(), thread_id)) {
    throw validation_error(
        "Esta conversa do Codex está executando em outra janela. Aguarde o término ou use uma conversa nova nesta "
        "janela.");
  }
}

void set_codex_instruction_sources(CodexManager& manager, const std::string& thread_id,
                                   std::vector<std::string> sources) {
  auto policies = manager.policies.lock();
  (*policies)[thread_id].instruction_sources = std::move(sources);
}

bool codex_approval_in_scope(const CodexConversationPolicy& policy, const Json& params) {
  if (policy.remote_root) return false;
  if (!policy.local_root) return !policy.lease_key;
  if (!has_member(params)) return true;
  const std::string* cwd = text_member(params, "cwd");
  if (!cwd) return true;
  std::error_code error;
  const std::filesystem::path root = std::filesystem::canonical(*policy.local_root, error);
  if (error) return false;
  const std::filesystem::path target = std::filesystem::canonical(*cwd, error);
  if (error) return false;
  // By whole components: /projeto does not hold /projeto-b.
  auto inner = target.begin();
  for (auto part = root.begin(); part != root.end(); ++part, ++inner) {
    if (inner == target.end() || *inner != *part) return false;
  }
  return true;
}

// ---- approvals ----

CodexApprovalRequest build_codex_approval_request(std::string_view method, const Json& params) {
  CodexApprovalRequest request;
  request.id = text::new_uuid_v4();
  const bool command =
      method.find("command") != std::string_view::npos || method.find("execCommand") != std::string_view::npos;
  request.kind = command ? "command" : "file_change";
  request.title = command ? "Permitir execução de comando?" : "Permitir alteração de arquivo?";
  request.description = command ? "O Codex precisa executar um comando fora das permissões automáticas do workspace."
                                : "O Codex precisa aplicar uma alteração de arquivo que exige confirmação.";
  if (has_member(params)) {
    if (const std::string* text = text_member(params, "command")) request.command = *text;
    if (const std::string* text = text_member(params, "cwd")) request.cwd = *text;
    if (const std::string* text = text_member(params, "reason")) request.description = *text;
  }
  return request;
}

void respond_codex_approval(CodexManager& manager, const std::string& window_label, const std::string& approval_id,
                            bool approved) {
  std::optional<PendingCodexApproval> approval;
  bool other_window = false;
  {
    auto approvals = manager.approvals.lock();
    const auto found = approvals->find(approval_id);
    // An empty owner matches no window.
    if (found != approvals->end() && (found->second.owner_label.empty() || found->second.owner_label != window_label)) {
      other_window = true;
    } else if (found != approvals->end()) {
      approval = std::move(found->second);
      approvals->erase(found);
    }
  }
  if (other_window) throw permission_denied_error("aprovação pertencente a outra janela");
  if (!approval) throw not_found_error("aprovação do Codex");
  const bool lease_ok = lease_holds(manager, approval->lease_key);
  answer(*approval, approved && lease_ok);
  // A yes that could not be carried out is not reported as done.
  if (approved && !lease_ok) throw workspace_untrusted_error();
}

void settle_codex_approval(const CodexEvents& events, const std::string& approval_id,
                           const PendingCodexApproval& approval) {
  answer(approval, false);
  if (!events.to_window) return;
  events.to_window(approval.owner_label, "codex://approval-resolved", codex_approval_resolved_json(approval_id));
}

namespace {

template <class Pick>
void settle_where(CodexManager& manager, Pick pick) {
  std::vector<std::pair<std::string, PendingCodexApproval>> taken;
  {
    auto approvals = manager.approvals.lock();
    for (auto it = approvals->begin(); it != approvals->end();) {
      if (pick(it->second)) {
        taken.emplace_back(it->first, std::move(it->second));
        it = approvals->erase(it);
      } else {
        ++it;
      }
    }
  }
  const CodexEvents events = manager.events();
  for (const auto& [id, approval] : taken) settle_codex_approval(events, id, approval);
}

}  // namespace

void resolve_codex_approvals(CodexManager& manager, const std::string& lease_key) {
  settle_where(manager, [&](const PendingCodexApproval& approval) {
    return approval.lease_key && *approval.lease_key == lease_key;
  });
}

void decline_window_codex_approvals(CodexManager& manager, const std::string& window_label) {
  settle_where(manager, [&](const PendingCodexApproval& approval) { return approval.owner_label == window_label; });
}

void decline_thread_codex_approvals(CodexManager& manager, const std::string& thread_id) {
  settle_where(manager, [&](const PendingCodexApproval& approval) { return approval.thread_id == thread_id; });
}

CodexHistoryStore& codex_history_of(CodexManager& manager) {
  if (!manager.history) throw internal_error("histórico do Codex não carregado");
  return *manager.history;
}

WorkspaceTrustStore& codex_trust_of(CodexManager& manager) {
  if (!manager.handles().workspace_trust) throw internal_error("confiança de workspaces indisponível para o Codex");
  return *manager.handles().workspace_trust;
}

}  // namespace qv
