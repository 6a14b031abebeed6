#include "codex/tools/dispatcher.h"

#include <optional>
#include <utility>

#include "codex/connection.h"
#include "codex/tools/approvals.h"
#include "codex/tools/tool_rules.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "json/write_sorted.h"
#include "workspace_trust/lease.h"

namespace qv {
namespace {

void announce_remote_change(CodexManager& manager, const CodexConversationPolicy& policy, const std::string& thread_id,
                            const std::string& turn_id, const AgentToolFileChange& capture) {
  CodexRemoteFileChange change;
  change.profile_id = capture.profile_id;
  change.remote_root = capture.root;
  change.path = capture.path;
  change.before = capture.before;
  change.after = capture.after;
  change.revertible = capture.before_known;
  Json summary = nullptr;
  try {
    summary = serialize_codex_turn_change(manager.changes.record_tool_change(thread_id, turn_id, change));
  } catch (const std::exception&) {
    summary = nullptr;
  }
  const CodexEvents events = manager.events();
  if (!events.to_window) return;
  try {
    events.to_window(
        policy.owner_label, "codex://event",
        codex_event_payload("quorvalent/workspaceChanges/updated", summary, "conversation", policy.owner_label));
  } catch (const std::exception&) {
    // The change is recorded; a window that cannot be told reads it later.
  }
}

Json success_answer(const Json& result) {
  std::string text;
  try {
    json::append_compact_sorted(text, result);
  } catch (const std::exception& failure) {
    throw internal_error(failure);
  }
  Json item = Json::object();
  item["text"] = std::move(text);
  item["type"] = "inputText";
  Json answer = Json::object();
  answer["contentItems"] = Json::array({std::move(item)});
  answer["success"] = true;
  return answer;
}

}  // namespace

AgentToolScope codex_tool_scope(const CodexConversationPolicy& policy) {
  AgentToolScope scope;
  scope.owner_label = policy.owner_label;
  scope.profile_id = policy.profile_id;
  scope.remote_root = policy.remote_root;
  scope.browser_session_id = policy.browser_session_id;
  scope.browser_control = policy.browser_control;
  return scope;
}

Json dispatch_codex_tool_call(CodexManager& manager, const Json& params) {
  const std::string* tool_namespace = tool_text_argument(params, "namespace");
  if (!tool_namespace || *tool_namespace != "quorvalent")
    throw validation_error("Namespace de ferramenta desconhecido.");
  const std::string* tool = tool_text_argument(params, "tool");
  if (!tool) throw retry_or_restart_hint("Resposta do Codex sem o campo tool.");
  const std::string name = *tool;
  Json arguments = Json::object();
  if (const auto found = params.find("arguments"); found != params.end()) arguments = *found;
  const std::string* thread_member = tool_text_argument(params, "threadId");
  if (!thread_member) throw validation_error("A ferramenta do Codex não informou a conversa.");
  const std::string thread_id = *thread_member;
  const std::optional<CodexConversationPolicy> found_policy = codex_policy_of(manager, thread_id);
  // Without an owner no window could be asked, and no lookup may match
  // "any window".
  if (!found_policy || found_policy->owner_label.empty()) {
    throw validation_error("A conversa do Codex não possui política ativa.");
  }
  const CodexConversationPolicy& policy = *found_policy;
  if (!arguments.is_object()) throw validation_error("Os argumentos da ferramenta são inválidos.");
  arguments["_ownerLabel"] = policy.owner_label;

  const std::shared_ptr<const AgentTools> tools = manager.agent_tools();
  static const AgentTools kNoTools;
  const AgentTools& offered = tools ? *tools : kNoTools;
  // A name no area offers runs nothing; the run below refuses it.
  const AgentTool* record = find_agent_tool(offered, name);
  const AgentToolScope scope = codex_tool_scope(policy);

  std::optional<WorkspaceTrustLease> lease;
  const auto& trust = manager.handles().workspace_trust;
  if (policy.lease_key) {
    if (!trust) throw workspace_untrusted_error();
    lease = acquire_agent_workspace_lease(*trust, *policy.lease_key);
  }
  static const CancellationToken kNeverCancelled;
  const CancellationToken& cancel = lease ? lease->token : kNeverCancelled;

  if (record && record->check) record->check(scope, arguments);
  // A tool that reads its call (a query's text, as its connection's server
  // reads it) does so once: the approval, the queue of changing calls and
  // the run all go by that reading.
  std::optional<AgentToolReading> reading;
  if (record && record->read) {
    reading = record->read(AgentToolCall{policy.owner_label, arguments, cancel, &scope, nullptr, name});
  }
  const std::optional<bool> reads_only = reading ? std::optional<bool>(reading->reads_only) : std::nullopt;
  const AgentToolReading* read = reading ? &*reading : nullptr;
  run_tool_approval_step(manager, record, AgentToolCall{policy.owner_label, arguments, cancel, &scope, read, name}, policy,
                         lease ? &*lease : nullptr, reads_only);
  if (lease) {
    check_workspace_trust(*trust, *lease);
    if (record && record->check) record->check(scope, arguments);
  }

  std::shared_ptr<WorkspaceMutationLock> mutation_lock;
  // Released before the lease, on every path.
  std::optional<WorkspaceMutationLock::Guard> mutation_guard;
  if (policy.lease_key && is_mutating_tool_call(record, arguments, reads_only)) {
    mutation_lock = manager.mutations.lock_for_workspace(*policy.lease_key);
    mutation_guard = mutation_lock->acquire(lease ? &lease->token : nullptr);
    if (!mutation_guard) throw workspace_untrusted_error();
  }
  // The queue may have taken a while: a change starts only under current trust.
  if (lease) check_workspace_trust(*trust, *lease);

  std::optional<AgentToolFileChange> capture;
  if (record && record->capture) {
    capture = record->capture(AgentToolCall{policy.owner_label, arguments, cancel, &scope, read, name});
  }
  // Checked before the run: a change that was made must never be answered
  // as failed, or the agent would make it again.
  const std::string* turn_member = tool_text_argument(params, "turnId");
  if (capture && !turn_member) throw validation_error("A ferramenta do Codex não informou o turno.");

  Json result;
  try {
    result = run_agent_tool(offered, name, arguments, cancel, &scope, read);
  } catch (const AppError&) {
    // A run that stopped because trust went reports why.
    if (lease && lease->token.is_cancelled() && (!record || record->stops_on_revocation)) {
      throw workspace_untrusted_error();
    }
    throw;
  }
  // A read of a workspace that lost its trust meanwhile is not handed over;
  // a change that completed is reported as done, and the next call is refused.
  if (lease && !call_changes_something(record, arguments, reads_only)) check_workspace_trust(*trust, *lease);

  if (capture) announce_remote_change(manager, policy, thread_id, *turn_member, *capture);
  return success_answer(result);
}

void install_codex_tool_dispatcher(const std::shared_ptr<CodexManager>& manager) {
  manager->set_tool_dispatcher([weak = std::weak_ptr<CodexManager>(manager)](const Json& params) -> Json {
    const auto strong = weak.lock();
    if (!strong) throw internal_error("gerenciador do Codex encerrado");
    return dispatch_codex_tool_call(*strong, params);
  });
}

}  // namespace qv
