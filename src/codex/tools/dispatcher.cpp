#include "codex/tools/dispatcher.h"

#include <optional>
#include <utility>

#include "codex/connection.h"
#include "codex/conversations.h"
#include "codex/tools/approvals.h"
#include "codex/tools/database_tools.h"
#include "codex/tools/executor.h"
#include "codex/tools/remote_checks.h"
#include "codex/tools/remote_tools.h"
#include "codex/tools/tool_rules.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "json/write_sorted.h"
#include "ssh/sftp_client.h"
#include "workspace_trust/lease.h"

namespace qv {
namespace {

// The remote file before a write or delete, for the turn's change list.
struct RemoteCapture {
  std::string profile_id;
  std::string root;
  std::string path;
  std::optional<std::string> before;
  bool before_known = false;
};

std::optional<RemoteCapture> capture_remote_file(CodexManager& manager, std::string_view name,
                                                 const CodexConversationPolicy& policy, const Json& arguments) {
  if (name != "remote_write_text" && name != "remote_delete_path") return std::nullopt;
  const std::string* profile_id = tool_text_argument(arguments, "profileId");
  const std::string* path = tool_text_argument(arguments, "path");
  if (!profile_id || !path || !policy.remote_root) return std::nullopt;
  RemoteCapture capture{*profile_id, *policy.remote_root, *path, std::nullopt, false};
  std::shared_ptr<SftpClient> client;
  try {
    client = ensure_ssh_profile_for_agent(manager, policy.owner_label, *profile_id);
  } catch (const AppError&) {
    return std::nullopt;
  }
  try {
    capture.before = read_remote_text_within(*client, *policy.remote_root, *path);
    capture.before_known = true;
  } catch (const AppError& error) {
    // A write to a missing file creates it: the state before is known.
    capture.before_known = error.kind == AppErrorKind::NotFound && name == "remote_write_text";
  } catch (const std::exception&) {
    capture.before_known = false;
  }
  return capture;
}

void announce_remote_change(CodexManager& manager, const CodexConversationPolicy& policy, const std::string& thread_id,
                            const std::string& turn_id, std::string_view name, const RemoteCapture& capture,
                            const Json& arguments_before_run) {
  CodexRemoteFileChange change;
  change.profile_id = capture.profile_id;
  change.remote_root = capture.root;
  change.path = capture.path;
  change.before = capture.before;
  if (name == "remote_write_text") {
    if (const std::string* content = tool_text_argument(arguments_before_run, "content")) change.after = *content;
  }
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

// A call whose success changed something: its answer must say so even when
// the lease lapsed right after.
bool call_changes_something(std::string_view name, const Json& arguments, std::optional<bool> sql_reads_only) {
  if (name.starts_with("browser_")) return name != "browser_inspect";
  return is_mutating_tool_call(name, arguments, sql_reads_only);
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

Json dispatch_codex_tool_call(CodexManager& manager, const CodexToolServices& services, const Json& params) {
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

  std::optional<WorkspaceTrustLease> lease;
  const auto& trust = manager.handles().workspace_trust;
  if (policy.lease_key) {
    if (!trust) throw workspace_untrusted_error();
    lease = acquire_agent_workspace_lease(*trust, *policy.lease_key);
  }

  check_remote_tool_arguments(manager, name, policy, arguments);
  // A query's text is read once, as its connection's server reads it: the
  // approval, the queue of changing calls and the run all go by that
  // reading.
  std::optional<CodexSqlReading> sql_reading;
  if (name == "database_query") sql_reading = read_agent_sql(manager.handles(), arguments);
  const std::optional<bool> sql_reads_only =
      sql_reading ? std::optional<bool>(sql_reading->reads_only()) : std::nullopt;
  run_tool_approval_step(manager, name, arguments, policy, lease ? &*lease : nullptr, sql_reads_only);
  if (lease) {
    check_workspace_trust(*trust, *lease);
    check_remote_tool_arguments(manager, name, policy, arguments);
  }

  std::shared_ptr<WorkspaceMutationLock> mutation_lock;
  // Released before the lease, on every path.
  std::optional<WorkspaceMutationLock::Guard> mutation_guard;
  if (policy.lease_key && is_mutating_tool_call(name, arguments, sql_reads_only)) {
    mutation_lock = manager.mutations.lock_for_workspace(*policy.lease_key);
    mutation_guard = mutation_lock->acquire(lease ? &lease->token : nullptr);
    if (!mutation_guard) throw workspace_untrusted_error();
  }
  // The queue may have taken a while: a change starts only under current trust.
  if (lease) check_workspace_trust(*trust, *lease);

  const std::optional<RemoteCapture> capture = capture_remote_file(manager, name, policy, arguments);
  // Checked before the run: a change that was made must never be answered
  // as failed, or the agent would make it again.
  const std::string* turn_member = tool_text_argument(params, "turnId");
  if (capture && !turn_member) throw validation_error("A ferramenta do Codex não informou o turno.");
  const Json arguments_before_run = arguments;

  Json result;
  if (name.starts_with("browser_")) {
    if (!services.browser) throw not_found_error("sessão do navegador");
    result = services.browser(name, policy, arguments);
  } else {
    static const CancellationToken kNeverCancelled;
    try {
      result = run_codex_tool(manager.handles(), name, arguments, lease ? lease->token : kNeverCancelled,
                              sql_reading ? &*sql_reading : nullptr);
    } catch (const AppError&) {
      // A run that stopped because trust went reports why.
      if (lease && lease->token.is_cancelled()) throw workspace_untrusted_error();
      throw;
    }
  }
  // A read of a workspace that lost its trust meanwhile is not handed over;
  // a change that completed is reported as done, and the next call is refused.
  if (lease && !call_changes_something(name, arguments, sql_reads_only)) check_workspace_trust(*trust, *lease);

  if (capture) announce_remote_change(manager, policy, thread_id, *turn_member, name, *capture, arguments_before_run);
  return success_answer(result);
}

void install_codex_tool_dispatcher(const std::shared_ptr<CodexManager>& manager, CodexToolServices services) {
  manager->set_tool_dispatcher(
      [weak = std::weak_ptr<CodexManager>(manager), services = std::move(services)](const Json& params) -> Json {
        const auto strong = weak.lock();
        if (!strong) throw internal_error("gerenciador do Codex encerrado");
        return dispatch_codex_tool_call(*strong, services, params);
      });
}

}  // namespace qv
