#include "codex/conversation_actions.h"

#include <array>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>

#include "codex/account.h"
#include "codex/codex_manager.h"
#include "codex/connection.h"
#include "codex/conversation_context.h"
#include "codex/preferences.h"
#include "codex/tool_catalogue.h"
#include "codex/turn_rules.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "runtime/cancellation.h"
#include "runtime/task_pool.h"
#include "workspace_trust/lease.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

// The answer of codex_create_checkpoint.
struct CodexCheckpointResult {
  CodexConversationSummary checkpoint;
};

struct CodexCheckpointResultForm {
  static constexpr std::string_view name = "CodexCheckpointResult";
  static constexpr auto fields = std::tuple{json::Field{"checkpoint", &CodexCheckpointResult::checkpoint}};
};

constexpr std::string_view kNotOpenForCheckpoint = "Abra esta conversa no contexto atual antes de criar um checkpoint.";
constexpr std::string_view kLocalGitOnly = "A revisão integrada está disponível somente para workspaces Git locais.";

// A conversation whose policy names another window, or nobody, is not the
// caller's to delete, copy or review. One without a policy has no owner to
// protect; each action decides what that means for it.
void refuse_other_window(const std::optional<CodexConversationPolicy>& policy, const std::string& window) {
  if (policy && (policy->owner_label.empty() || policy->owner_label != window)) {
    throw permission_denied_error("conversa do Codex pertencente a outra janela");
  }
}

// Runs the jobs at the same time and waits for all of them to succeed or for
// the first to fail. A failure cancels the token, so the others' requests
// leave the pending set at once (their late answers are dropped) and their
// jobs end; the first failure is the one thrown.
template <std::size_t N>
std::array<Json, N> run_together(const std::array<std::function<Json(const CancellationToken&)>, N>& jobs) {
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t finished = 0;
    std::exception_ptr first_failure;
    std::array<Json, N> results;
  } state;
  const CancellationToken token;
  for (std::size_t index = 0; index < N; ++index) {
    task_pool().spawn([&state, &token, &job = jobs[index], index] {
      Json result;
      std::exception_ptr failure;
      try {
        result = job(token);
      } catch (...) {
        failure = std::current_exception();
      }
      bool cancel = false;
      {
        std::lock_guard lock(state.mutex);
        if (failure && !state.first_failure) {
          state.first_failure = failure;
          cancel = true;
        } else if (!failure) {
          state.results[index] = std::move(result);
        }
      }
      if (cancel) token.cancel();
      std::lock_guard lock(state.mutex);
      ++state.finished;
      state.done.notify_all();
    });
  }
  std::unique_lock lock(state.mutex);
  state.done.wait(lock, [&] { return state.finished == N; });
  if (state.first_failure) std::rethrow_exception(state.first_failure);
  return std::move(state.results);
}

CodexTurnConfig turn_config_of(const CodexPreferences& preferences) {
  return CodexTurnConfig{preferences.model, preferences.reasoning_effort, preferences.service_tier,
                         preferences.config_revision, preferences.config_source};
}

}  // namespace

CodexPreferences codex_review_preferences() {
  CodexPreferences preferences;
  preferences.model = "review";
  preferences.reasoning_effort = "runtime";
  preferences.approval_mode = "balanced";
  preferences.config_source = "review-route";
  return preferences;
}

// ---- archive and move ----

void archive_codex_thread(CodexManager& manager, const std::string& thread_id, bool archived) {
  const auto connection = select_codex_runtime(manager);
  const std::string account = ensure_codex_account(*connection);
  codex_history_of(manager).set_thread_archived(account, thread_id, archived);
}

void move_codex_thread_project(CodexManager& manager, const std::string& thread_id,
                               const std::optional<std::string>& project_id) {
  const auto connection = select_codex_runtime(manager);
  const std::string account = ensure_codex_account(*connection);
  codex_history_of(manager).move_thread_to_project(account, thread_id, project_id);
}

// ---- delete ----

void delete_codex_thread(CodexManager& manager, const std::string& window, const std::string& thread_id) {
  refuse_concurrent_turn(manager, thread_id);
  refuse_other_window(codex_policy_of(manager, thread_id), window);
  const auto connection = select_codex_runtime(manager);
  const std::string account = ensure_codex_account(*connection);
  CodexHistoryStore& history = codex_history_of(manager);
  if (!history.find_thread(account, thread_id)) throw not_found_error("conversa do Codex");

  Json params = Json::object();
  params["threadId"] = thread_id;
  (void)send_codex_request(*connection, "thread/delete", std::move(params));

  manager.policies.lock()->erase(thread_id);
  // Nobody can act on the deleted conversation's questions any more.
  decline_thread_codex_approvals(manager, thread_id);

  // Turn registry, then the library, then the tracker: a turn started while
  // the request was under way is dropped here too.
  manager.turns.with([&](CodexTurnRegistry& registry) {
    registry.starting.erase(thread_id);
    for (auto it = registry.running.begin(); it != registry.running.end();) {
      std::erase_if(it->second, [&](const CodexTurnPair& pair) { return pair.thread_id == thread_id; });
      it = it->second.empty() ? registry.running.erase(it) : std::next(it);
    }
    std::erase_if(registry.finished_early, [&](const CodexTurnPair& pair) { return pair.thread_id == thread_id; });
    history.remove_thread(account, thread_id);
    manager.changes.forget_thread(thread_id);
  });
}

// ---- checkpoint ----

CodexConversationSummary create_codex_checkpoint(CodexManager& manager, const std::string& window,
                                                 const std::string& thread_id) {
  refuse_concurrent_turn(manager, thread_id);
  refuse_other_window(codex_policy_of(manager, thread_id), window);
  const auto connection = select_codex_runtime(manager);
  const std::string account = ensure_codex_account(*connection);
  CodexHistoryStore& history = codex_history_of(manager);
  const auto source = history.find_thread(account, thread_id);
  if (!source) throw not_found_error("conversa do Codex");
  std::optional<CodexConversationPolicy> policy = codex_policy_of(manager, thread_id);
  if (!policy) throw validation_error(kNotOpenForCheckpoint);
  refuse_other_window(policy, window);
  check_conversation_workspace_lease(codex_trust_of(manager), *policy);

  Json params = Json::object();
  params["ephemeral"] = false;
  params["excludeTurns"] = true;
  params["threadId"] = thread_id;
  const Json answer = send_codex_request(*connection, "thread/fork", std::move(params));
  if (!answer.is_object() || !answer.contains("thread")) {
    throw retry_or_restart_hint("O Codex não retornou o checkpoint criado.");
  }
  const std::string fork_id = require_codex_string_field(answer["thread"], "id");
  policy->instruction_sources = list_instruction_sources(answer);

  CodexConversationSummary checkpoint;
  try {
    checkpoint = history.record_checkpoint(account, *source, fork_id);
  } catch (const AppError&) {
    // A fork the library cannot list would be lost to the user: take it back.
    Json undo = Json::object();
    undo["threadId"] = fork_id;
    try {
      (void)send_codex_request(*connection, "thread/delete", std::move(undo));
    } catch (const AppError&) {
      // The save's failure is the one reported.
    }
    throw;
  }
  (*manager.policies.lock())[fork_id] = std::move(*policy);
  return checkpoint;
}

Json codex_checkpoint_result_json(const CodexConversationSummary& checkpoint) {
  return json::Record<CodexCheckpointResult, CodexCheckpointResultForm>::encode(CodexCheckpointResult{checkpoint});
}

// ---- review ----

std::string review_codex_uncommitted(const std::shared_ptr<CodexManager>& manager, const std::string& window,
                                     const std::string& thread_id, const std::string& user_intent_id) {
  if (!is_uuid_text(user_intent_id)) throw validation_error("Identidade da intenção Codex inválida.");
  CodexTurnStartGuard reservation = reserve_codex_turn_start(manager, thread_id);
  const std::optional<CodexConversationPolicy> policy = codex_policy_of(*manager, thread_id);
  if (!policy) throw not_found_error("conversa ativa do Codex");
  refuse_other_window(policy, window);
  if (policy->profile_id || !policy->local_root) throw validation_error(kLocalGitOnly);
  check_conversation_workspace_lease(codex_trust_of(*manager), *policy);
  const auto connection = select_codex_runtime(*manager);

  Json params = Json::object();
  params["delivery"] = "inline";
  params["target"] = Json{{"type", "uncommittedChanges"}};
  params["threadId"] = thread_id;
  CodexTurnRequest request;
  request.method = "review/start";
  request.params = &params;
  request.user_intent_id = user_intent_id;
  request.thread_id = thread_id;
  request.config = turn_config_of(codex_review_preferences());
  request.origin = "review";
  request.lease_key = policy->lease_key;
  CodexTurnOutcome outcome = send_codex_turn_request(*connection, request);
  if (outcome.error) {
    if (outcome.acknowledgement_lost) reservation.mark_unacknowledged();
    throw *outcome.error;
  }
  const Json answer = outcome.result.value_or(Json(nullptr));
  const std::string review_thread = require_codex_string_field(answer, "reviewThreadId");
  if (review_thread != thread_id) throw retry_or_restart_hint("O Codex iniciou a revisão fora da conversa ativa.");
  if (!answer.contains("turn")) throw retry_or_restart_hint("O Codex não retornou o turno de revisão.");
  const std::string turn_id = require_codex_string_field(answer["turn"], "id");
  reservation.register_turn(policy->lease_key, turn_id);
  return turn_id;
}

// ---- extensions ----

CodexExtensions codex_extensions(CodexManager& manager, const std::string& window,
                                 const CodexExtensionsRequest& request) {
  CodexConversationContext context;
  context.workspace = request.workspace;
  context.selected_profile_id = request.selected_profile_id;
  context.remote_workspace_root = request.remote_workspace_root;
  const std::optional<WorkspaceTrustLease> lease = require_ssh_workspace_ready(manager, window, context);
  // An SSH context is inventoried in a fresh isolated folder, as its
  // conversations run; every other context in the validated local folder.
  const std::string folder = lease && request.selected_profile_id ? make_isolated_agent_cwd()
                                                                  : validate_agent_working_folder(request.workspace);
  const auto connection = select_codex_runtime(manager);

  const std::array<std::function<Json(const CancellationToken&)>, 3> jobs = {
      [&](const CancellationToken& cancel) {
        Json params = Json::object();
        params["cwds"] = Json::array({folder});
        params["forceReload"] = true;
        return send_codex_request(*connection, "skills/list", std::move(params), &cancel);
      },
      [&](const CancellationToken& cancel) {
        Json params = Json::object();
        params["cwds"] = Json::array({folder});
        return send_codex_request(*connection, "hooks/list", std::move(params), &cancel);
      },
      [&](const CancellationToken& cancel) { return list_mcp_server_status(*connection, &cancel); },
  };
  const std::array<Json, 3> answers = run_together(jobs);

  // Another window's conversation is reported like one not open here.
  std::vector<std::string> sources;
  if (request.thread_id) {
    const auto policy = codex_policy_of(manager, *request.thread_id);
    if (policy && !policy->owner_label.empty() && policy->owner_label == window) sources = policy->instruction_sources;
  }
  const std::shared_ptr<const AgentTools> tools = manager.agent_tools();
  CodexExtensions extensions = build_codex_extensions(std::move(sources), answers[0], answers[1], answers[2],
                                                      build_codex_tool_catalogue(tools ? *tools : AgentTools{}));
  if (lease) check_workspace_trust(codex_trust_of(manager), *lease);
  return extensions;
}

}  // namespace qv
