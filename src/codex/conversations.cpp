#include "codex/conversations.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "codex/account.h"
#include "codex/codex_manager.h"
#include "codex/connection.h"
#include "codex/connection_hooks.h"
#include "codex/conversation_context.h"
#include "codex/history_store.h"
#include "codex/preambles.h"
#include "codex/preferences.h"
#include "codex/standing_instructions.h"
#include "codex/tool_catalogue.h"
#include "codex/transcript.h"
#include "codex/turn_rules.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "json/write.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "profiles/profile_store.h"
#include "runtime/own_folder.h"
#include "runtime/process.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "text/uuid.h"
#include "workspace_trust/identity.h"
#include "workspace_trust/store.h"

// The answers of codex_start_thread, codex_resume_thread and
// codex_revert_turn_changes; never read back.
template <>
struct qv::json::Codec<qv::CodexStartThreadResult> : qv::json::Record<qv::CodexStartThreadResult> {
  using T = qv::CodexStartThreadResult;
  static constexpr std::string_view name = "CodexStartThreadResult";
  static constexpr auto fields =
      std::tuple{Field{"threadId", &T::thread_id}, Field{"model", &T::model}, Field{"cwd", &T::cwd},
                 Field{"instructionSources", &T::instruction_sources}};
};

template <>
struct qv::json::Codec<qv::CodexResumeThreadResult> : qv::json::Record<qv::CodexResumeThreadResult> {
  using T = qv::CodexResumeThreadResult;
  static constexpr std::string_view name = "CodexResumeThreadResult";
  static constexpr auto fields = std::tuple{Field{"threadId", &T::thread_id},
                                            Field{"model", &T::model},
                                            Field{"cwd", &T::cwd},
                                            Field{"reasoningEffort", &T::reasoning_effort},
                                            Field{"serviceTier", &T::service_tier},
                                            Field{"messages", &T::messages},
                                            Field{"instructionSources", &T::instruction_sources}};
};

template <>
struct qv::json::Codec<qv::CodexRevertResult> : qv::json::Record<qv::CodexRevertResult> {
  using T = qv::CodexRevertResult;
  static constexpr std::string_view name = "CodexRevertResult";
  static constexpr auto fields = std::tuple{Field{"reverted", &T::reverted}, Field{"files", &T::files}};
};

namespace qv {
namespace {

constexpr std::string_view kRemoteFolder = "codex-remote";
constexpr std::string_view kTurnInProgress = "Esta conversa do Codex já possui um turno em andamento.";
constexpr std::uint64_t kTurnAttachmentLimit = 104'857'600;

ProfileStore& profiles_of(CodexManager& manager) {
  if (!manager.handles().profiles) throw internal_error("perfis indisponíveis para o Codex");
  return *manager.handles().profiles;
}

// The hook or, when no area gave it, the same internal error as a manager
// built without SSH sessions.
template <class Hook>
Hook ssh_hook(CodexManager& manager, Hook CodexConnectionHooks::*member) {
  const std::shared_ptr<const CodexConnectionHooks> hooks = manager.connection_hooks();
  if (!hooks || !((*hooks).*member)) throw internal_error("sessões SSH indisponíveis para o Codex");
  return (*hooks).*member;
}

std::optional<std::string> window_ssh_session(CodexManager& manager, const std::string& window,
                                              const std::string& profile_id) {
  return ssh_hook(manager, &CodexConnectionHooks::ssh_session)(window, profile_id);
}

std::optional<std::string> window_active_database(CodexManager& manager, const std::string& window,
                                                  const std::string& profile_id) {
  const std::shared_ptr<const CodexConnectionHooks> hooks = manager.connection_hooks();
  if (!hooks || !hooks->active_database) return std::nullopt;
  return hooks->active_database(window, profile_id);
}

std::optional<std::string> text_member(const Json& answer, std::string_view name) {
  if (!answer.is_object()) return std::nullopt;
  const auto found = answer.find(std::string(name));
  if (found == answer.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The params every thread request shares, before the preferences are put in.
Json thread_params(const std::string& cwd, const CodexPreferences& preferences) {
  const CodexSandboxPolicy policy = map_codex_approval_mode(preferences.approval_mode);
  Json params = Json::object();
  params["approvalPolicy"] = std::string(policy.approval_policy);
  params["approvalsReviewer"] = "user";
  params["cwd"] = cwd;
  params["developerInstructions"] = std::string(codex_developer_instructions());
  params["personality"] = "friendly";
  params["sandbox"] = std::string(policy.sandbox);
  return params;
}

// The lease's binding, then the lease checked once more: trust revoked while
// the command ran replaces its result.
void bind_lease(CodexManager& manager, const std::string& thread_id, const WorkspaceTrustLease& lease, bool remote) {
  bind_codex_conversation_workspace(manager, thread_id, lease.workspace_id, lease.identity.canonical_path, remote);
  check_workspace_trust(codex_trust_of(manager), lease);
}

// The conversation must have a policy owned by the window before anything of
// it is bound.
void require_owned_conversation(CodexManager& manager, const std::string& thread_id, const std::string& window) {
  const auto policy = codex_policy_of(manager, thread_id);
  if (!policy) throw not_found_error("conversa do Codex");
  if (policy->owner_label.empty() || policy->owner_label != window) {
    throw permission_denied_error("conversa do Codex pertencente a outra janela");
  }
}

}  // namespace

// ---- context ----

std::optional<WorkspaceTrustLease> require_ssh_workspace_ready(CodexManager& manager, const std::string& window,
                                                               const CodexConversationContext& context) {
  if (is_api_client_context(context.application_context)) return std::nullopt;
  WorkspaceTrustStore& trust = codex_trust_of(manager);
  if (!context.selected_profile_id) {
    return acquire_workspace_lease(trust, resolve_local_workspace_identity(context.workspace));
  }
  const Profile profile = profiles_of(manager).get_profile(*context.selected_profile_id);
  if (profile.kind != ProfileKind::Ssh) return std::nullopt;
  const auto session = window_ssh_session(manager, window, profile.id);
  if (!session) throw not_found_error("sessão SSH");
  if (!context.remote_workspace_root || text::is_blank(*context.remote_workspace_root)) {
    throw validation_error("Selecione um diretório remoto antes de usar o Codex nesta conexão.");
  }
  return ssh_hook(manager, &CodexConnectionHooks::ssh_folder_lease)(trust, *session, *context.remote_workspace_root);
}

std::shared_ptr<CodexRemoteFiles> open_agent_remote_files(CodexManager& manager, const std::string& window,
                                                          const std::string& profile_id) {
  return ssh_hook(manager, &CodexConnectionHooks::ssh_files)(window, profile_id);
}

std::string validate_agent_working_folder(std::string_view path) {
  if (text::is_blank(path)) throw validation_error("Escolha uma pasta de trabalho para o Codex.");
  const std::string given(path);
  char* resolved = ::realpath(given.c_str(), nullptr);
  if (!resolved) throw validation_error("A pasta de trabalho escolhida nao existe ou nao esta acessivel.");
  const std::string canonical(resolved);
  std::free(resolved);
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw validation_error("A pasta de trabalho precisa ser um diretório.");
  }
  return text::utf8_lossy(canonical);
}

std::string make_isolated_agent_cwd() {
  const auto cache = platform::cache_dir();
  if (!cache) {
    log::error(kCodexLogTarget, "não foi possível localizar o cache do Codex remoto",
               {{"error", "XDG_CACHE_HOME e HOME ausentes"}});
    throw AppError(AppErrorKind::Internal, "Não foi possível preparar o ambiente isolado do Codex.");
  }
  // The agent's working folder goes only into a cache folder of the user's own.
  if (const OwnFolder own = prepare_own_folder(*cache); !own) {
    log::error(kCodexLogTarget, "pasta de cache recusada", {{"error", own.failure}});
    throw AppError(AppErrorKind::Internal, "Não foi possível preparar o ambiente isolado do Codex.");
  }
  const std::filesystem::path folder = *cache / kRemoteFolder / text::new_uuid_v4();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw app_error_from_io(error);
  return validate_agent_working_folder(text::utf8_lossy(folder.string()));
}

void check_conversation_workspace_lease(WorkspaceTrustStore& trust, const CodexConversationPolicy& policy) {
  if (policy.lease_key && !find_workspace_lease(trust, *policy.lease_key)) throw workspace_untrusted_error();
}

CodexConversationFolder resolve_conversation_folder(CodexManager& manager, const CodexConversationContext& context,
                                                    bool resume) {
  if (is_api_client_context(context.application_context)) {
    return {resume ? make_isolated_agent_cwd() : validate_agent_working_folder(context.workspace), "Cliente de API",
            std::nullopt};
  }
  if (!context.selected_profile_id) {
    std::string folder = validate_agent_working_folder(context.workspace);
    std::string label = local_context_label(folder);
    return {std::move(folder), std::move(label), std::nullopt};
  }
  Profile profile = profiles_of(manager).get_profile(*context.selected_profile_id);
  std::string folder = make_isolated_agent_cwd();
  std::string label = profile.name;
  return {std::move(folder), std::move(label), std::move(profile)};
}

// ---- start and resume ----

Json codex_start_thread_result_json(const CodexStartThreadResult& result) { return json::encode(result); }

Json codex_resume_thread_result_json(const CodexResumeThreadResult& result) { return json::encode(result); }

CodexStartThreadResult start_codex_thread(CodexManager& manager, const std::string& window,
                                          const CodexConversationContext& context,
                                          const std::optional<std::string>& project_id,
                                          const CodexPreferences& preferences) {
  const std::optional<WorkspaceTrustLease> lease = require_ssh_workspace_ready(manager, window, context);
  const bool remote_binding = lease && context.selected_profile_id;
  const CodexConversationFolder folder = resolve_conversation_folder(manager, context, false);
  validate_codex_preferences(preferences);
  const auto connection = select_codex_runtime(manager);
  const std::string account = ensure_codex_account(*connection);

  Json params = thread_params(folder.folder, preferences);
  params["serviceName"] = "quorvalent";
  const std::shared_ptr<const AgentTools> tools = manager.agent_tools();
  params["dynamicTools"] = build_codex_tool_catalogue(tools ? *tools : AgentTools{});
  apply_thread_preference_overrides(params, preferences);
  log_sanitized_runtime_config("thread/start", std::nullopt, preferences);
  const Json answer = send_codex_request(*connection, "thread/start", std::move(params));

  if (!answer.is_object() || !answer.contains("thread")) {
    throw retry_or_restart_hint("O Codex não retornou a conversa criada.");
  }
  CodexStartThreadResult result;
  result.thread_id = require_codex_string_field(answer["thread"], "id");
  result.instruction_sources = list_instruction_sources(answer);

  const std::optional<std::string> profile_id =
      folder.profile ? std::optional<std::string>(folder.profile->id) : std::nullopt;
  record_codex_conversation_owner(manager, result.thread_id, window, profile_id, preferences.approval_mode == "full");
  set_codex_instruction_sources(manager, result.thread_id, result.instruction_sources);

  const std::string workspace = remote_binding ? lease->identity.canonical_path : folder.folder;
  codex_history_of(manager).record_thread(account, result.thread_id, folder.label, profile_id, workspace, project_id);

  result.model = text_member(answer, "model").value_or("Codex");
  result.cwd = text_member(answer, "cwd").value_or(folder.folder);
  if (lease) bind_lease(manager, result.thread_id, *lease, remote_binding);
  return result;
}

CodexResumeThreadResult resume_codex_thread(CodexManager& manager, const std::string& window,
                                            const std::string& thread_id, const CodexConversationContext& context,
                                            const CodexPreferences& preferences) {
  const std::optional<WorkspaceTrustLease> lease = require_ssh_workspace_ready(manager, window, context);
  const bool remote_binding = lease && context.selected_profile_id;
  refuse_concurrent_turn(manager, thread_id);
  ensure_codex_conversation_window(manager, thread_id, window);
  validate_codex_preferences(preferences);
  const auto connection = select_codex_runtime(manager);
  const std::string account = ensure_codex_account(*connection);
  const auto saved = codex_history_of(manager).find_thread(account, thread_id);
  if (!saved) throw not_found_error("conversa do Codex");

  const CodexConversationFolder folder = resolve_conversation_folder(manager, context, true);
  const std::optional<std::string> profile_id =
      folder.profile ? std::optional<std::string>(folder.profile->id) : std::nullopt;
  if (saved->profile_id != profile_id) {
    throw validation_error("Esta conversa pertence a outra conexão e não pode ser retomada no contexto atual.");
  }
  if (remote_binding && !agent_paths_equal(saved->workspace, lease->identity.canonical_path) &&
      !is_isolated_agent_cwd(saved->workspace)) {
    throw validation_error(
        "Esta conversa pertence a outro workspace remoto e não pode ser retomada no contexto atual.");
  }

  Json params = thread_params(folder.folder, preferences);
  params["threadId"] = thread_id;
  apply_thread_preference_overrides(params, preferences);
  log_sanitized_runtime_config("thread/resume", thread_id, preferences);
  const Json answer = send_codex_request(*connection, "thread/resume", std::move(params));
  if (!answer.is_object() || !answer.contains("thread")) {
    throw retry_or_restart_hint("O Codex não retornou a conversa retomada.");
  }

  CodexResumeThreadResult result;
  result.thread_id = thread_id;
  result.messages = build_codex_transcript(answer["thread"]);
  const std::string workspace = remote_binding ? lease->identity.canonical_path : folder.folder;
  codex_history_of(manager).update_thread_context(account, thread_id, folder.label, profile_id, workspace);

  result.instruction_sources = list_instruction_sources(answer);
  record_codex_conversation_owner(manager, thread_id, window, profile_id, preferences.approval_mode == "full");
  set_codex_instruction_sources(manager, thread_id, result.instruction_sources);

  result.model = text_member(answer, "model").value_or(preferences.model);
  result.cwd = text_member(answer, "cwd").value_or(folder.folder);
  result.reasoning_effort = text_member(answer, "reasoningEffort");
  result.service_tier = text_member(answer, "serviceTier");
  if (lease) bind_lease(manager, thread_id, *lease, remote_binding);
  return result;
}

// ---- turns ----

std::string build_codex_message_text(CodexManager& manager, const std::string& window,
                                     const CodexConversationContext& context, std::string_view message,
                                     const std::optional<std::string>& project_instructions) {
  std::optional<std::string> preamble;
  if (is_api_client_context(context.application_context)) {
    preamble = std::string(codex_api_client_preamble());
  } else if (context.selected_profile_id) {
    const Profile profile = profiles_of(manager).get_profile(*context.selected_profile_id);
    switch (profile.kind) {
      case ProfileKind::Ssh: {
        const bool connected = window_ssh_session(manager, window, profile.id).has_value();
        preamble = build_remote_context_preamble(profile, connected, context.remote_location);
        break;
      }
      case ProfileKind::Database: {
        const std::optional<std::string> database = window_active_database(manager, window, profile.id);
        preamble =
            build_remote_context_preamble(profile, database.has_value(), database ? database : context.remote_location);
        break;
      }
      case ProfileKind::S3:
        preamble = build_remote_context_preamble(profile, true, context.remote_location);
        break;
    }
  }
  return assemble_codex_message_text(preamble, message, project_instructions);
}

Json build_codex_turn_input(const std::string& message_text, const std::vector<std::string>& attachment_paths) {
  Json input = Json::array();
  input.push_back(Json{{"type", "text"}, {"text", message_text}});
  std::vector<std::string> files;
  for (const std::string& path : attachment_paths) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw validation_error("O arquivo anexado não existe: " + path);
    if (S_ISDIR(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kTurnAttachmentLimit) {
      throw validation_error("Cada arquivo anexado deve ter no máximo 100 MB.");
    }
    if (is_codex_image_attachment(path)) {
      input.push_back(Json{{"path", path}, {"type", "localImage"}});
    } else {
      files.push_back(path);
    }
  }
  if (!files.empty()) input.push_back(Json{{"text", codex_attached_files_block(files)}, {"type", "text"}});
  return input;
}

std::string start_codex_turn(const std::shared_ptr<CodexManager>& manager, const std::string& window,
                             const CodexSendMessage& send) {
  const std::string message(text::trim_white_space(send.message));
  if (message.empty()) throw validation_error("Digite uma mensagem para o Codex.");
  validate_codex_preferences(send.preferences);
  if (!is_uuid_text(send.user_intent_id)) throw validation_error("Identidade da intenção Codex inválida.");
  if (send.origin != "contextual" && send.origin != "manual" && send.origin != "queued") {
    throw validation_error("Origem da intenção Codex inválida.");
  }
  CodexTurnStartGuard reservation = reserve_codex_turn_start(manager, send.thread_id);
  record_codex_conversation_owner(*manager, send.thread_id, window, send.context.selected_profile_id,
                                  send.preferences.approval_mode == "full");
  const auto connection = select_codex_runtime(*manager);
  const std::string account = ensure_codex_account(*connection);
  const auto instructions = codex_history_of(*manager).new_thread_project_instructions(account, send.thread_id);
  const std::string text = build_codex_message_text(*manager, window, send.context, message, instructions);

  Json params = Json::object();
  params["input"] = build_codex_turn_input(text, send.attachment_paths);
  params["summary"] = "auto";
  params["threadId"] = send.thread_id;
  apply_turn_preference_overrides(params, send.preferences);
  log_sanitized_runtime_config("turn/start", send.thread_id, send.preferences);

  std::optional<std::string> lease_key;
  if (const auto policy = codex_policy_of(*manager, send.thread_id)) lease_key = policy->lease_key;

  CodexTurnRequest request;
  request.method = "turn/start";
  request.params = &params;
  request.user_intent_id = send.user_intent_id;
  request.thread_id = send.thread_id;
  request.config =
      CodexTurnConfig{send.preferences.model, send.preferences.reasoning_effort, send.preferences.service_tier,
                      send.preferences.config_revision, send.preferences.config_source};
  request.origin = send.origin;
  request.lease_key = lease_key;
  CodexTurnOutcome outcome = send_codex_turn_request(*connection, request);
  if (outcome.error) {
    if (outcome.acknowledgement_lost) reservation.mark_unacknowledged();
    throw *outcome.error;
  }
  const Json answer = outcome.result.value_or(Json(nullptr));
  if (!answer.is_object() || !answer.contains("turn")) {
    throw retry_or_restart_hint("O Codex não retornou o turno criado.");
  }
  const std::string turn_id = require_codex_string_field(answer["turn"], "id");
  reservation.register_turn(lease_key, turn_id);
  codex_history_of(*manager).note_turn(account, send.thread_id, message);
  return turn_id;
}

std::string send_codex_message(const std::shared_ptr<CodexManager>& manager, const std::string& window,
                               const CodexSendMessage& send, const CodexBrowserCheck& browser_check) {
  const std::optional<WorkspaceTrustLease> lease = require_ssh_workspace_ready(*manager, window, send.context);
  // Ownership before any binding: another window's conversation, or one
  // with no policy, keeps its bindings as they were.
  require_owned_conversation(*manager, send.thread_id, window);
  if (lease) {
    bind_codex_conversation_workspace(*manager, send.thread_id, lease->workspace_id, lease->identity.canonical_path,
                                      send.context.selected_profile_id.has_value());
  }
  if (send.browser_control_enabled) {
    if (!send.browser_session_id || send.browser_session_id->empty()) {
      throw validation_error("Selecione uma sessão do navegador.");
    }
    if (browser_check) browser_check(*send.browser_session_id, window);
  }
  set_codex_browser_binding(*manager, send.thread_id, window, send.browser_session_id, send.browser_control_enabled);
  const std::string turn_id = start_codex_turn(manager, window, send);
  if (lease) {
    try {
      check_workspace_trust(codex_trust_of(*manager), *lease);
    } catch (const AppError&) {
      try {
        interrupt_codex_turn(*manager, send.thread_id, turn_id);
      } catch (const AppError&) {
        // The interrupt's outcome does not change the answer.
      }
      throw;
    }
  }
  return turn_id;
}

// ---- revert ----

Json codex_revert_result_json(const CodexRevertResult& result) { return json::encode(result); }

std::string serialize_revert_result(const CodexRevertResult& result) {
  return json::write_compact(codex_revert_result_json(result));
}

void revert_local_turn_changes(const std::string& folder, const std::string& diff, bool check) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = {"-C", folder, "-c", "core.autocrlf=false", "apply", "--reverse", "--recount", "--whitespace=nowarn"};
  if (check) spec.args.emplace_back("--check");
  spec.args.emplace_back("-");
  spec.extra_env = {{"LC_ALL", "C"}};
  spec.stdin_mode = StdinMode::Pipe;
  auto spawned = Process::spawn(spec);
  if (!spawned) throw AppError(AppErrorKind::Internal, "Não foi possível iniciar o mecanismo seguro de reversão.");
  Process& child = spawned.value();
  if (child.stdin_fd() < 0) throw AppError(AppErrorKind::Internal, "A reversão não recebeu o diff.");
  InputFeeder writer("revert-input", child, diff);
  const ProcessOutput output = child.capture(kCodexRevertGitWait.get());
  const bool written = writer.join() && !diff.empty();
  if (output.timed_out) throw timeout_error();
  if (!output.exit_code) {
    throw AppError(AppErrorKind::Internal, "O mecanismo de reversão foi encerrado inesperadamente.");
  }
  if (output.exit_code == 0 && written) return;
  if (!written && output.exit_code == 0) {
    throw AppError(AppErrorKind::Internal, "Não foi possível preparar o diff para reversão.");
  }
  throw app_error_with_suggestion(
      AppError(AppErrorKind::FileChanged, check ? "Não foi possível desfazer porque um ou mais arquivos mudaram depois "
                                                  "do turno do Codex."
                                                : "A reversão não pôde ser aplicada integralmente."),
      "Abra a revisão e preserve suas alterações posteriores antes de tentar novamente.");
}

namespace {

// Succeeds only when the path is missing on the server.
void require_remote_missing(CodexRemoteFiles& files, const std::string& path) {
  try {
    (void)files.read(path);
  } catch (const AppError& error) {
    if (error.kind == AppErrorKind::NotFound) return;
    throw file_changed_error(path);
  }
  throw file_changed_error(path);
}

}  // namespace

void revert_remote_turn_changes(CodexRemoteFiles& files, KeyedLocks& remote_saves, const CodexRecordedFileChange& file,
                                bool forward) {
  const std::optional<std::string>& current = forward ? file.before : file.after;
  const std::optional<std::string>& target = forward ? file.after : file.before;
  if (!current && !target) throw validation_error("A alteração remota não possui versões reversíveis.");
  if (current) {
    const CodexRemoteFiles::Text read = files.read(file.path);
    if (read.content != *current) throw file_changed_error(file.path);
    if (target) {
      files.save_checked(remote_saves, file.path, *target, read.content_hash);
    } else {
      files.remove(file.path);
    }
    return;
  }
  require_remote_missing(files, file.path);
  files.create_exclusive(file.path);
  const CodexRemoteFiles::Text created = files.read(file.path);
  try {
    files.save_checked(remote_saves, file.path, *target, created.content_hash);
  } catch (const AppError&) {
    try {
      files.remove(file.path);
    } catch (const AppError&) {
      // The save's failure is the one reported.
    }
    throw;
  }
}

CodexRevertResult revert_codex_turn_changes(CodexManager& manager, KeyedLocks& remote_saves, const std::string& window,
                                            const std::string& thread_id, const std::string& turn_id,
                                            const CodexConversationContext& context) {
  if (is_api_client_context(context.application_context)) {
    throw validation_error("O Cliente de API não possui arquivos de workspace para desfazer.");
  }
  const std::optional<WorkspaceTrustLease> lease = require_ssh_workspace_ready(manager, window, context);
  if (!lease) throw workspace_untrusted_error();
  refuse_concurrent_turn(manager, thread_id);
  const auto policy = codex_policy_of(manager, thread_id);
  if (!policy) throw not_found_error("conversa ativa do Codex");
  check_conversation_workspace_lease(codex_trust_of(manager), *policy);
  const auto record = manager.changes.lookup(thread_id, turn_id);
  if (!record) throw not_found_error("alterações deste turno");
  if (record->reverted) throw validation_error("As alterações deste turno já foram desfeitas.");

  CodexRevertResult result;
  if (record->workspace_folder && record->diff) {
    if (!policy->local_root || *policy->local_root != *record->workspace_folder) throw workspace_untrusted_error();
    if (record->diff->empty()) throw validation_error("O Codex não informou um diff para este turno.");
    revert_local_turn_changes(*record->workspace_folder, *record->diff, true);
    revert_local_turn_changes(*record->workspace_folder, *record->diff, false);
    manager.changes.mark_reverted(thread_id, turn_id);
    result.files = count_diff_files(*record->diff);
  } else {
    if (!record->profile_id || !record->remote_root) {
      throw validation_error("Este turno não possui alterações reversíveis registradas.");
    }
    if (!policy->profile_id || *policy->profile_id != *record->profile_id || !policy->remote_root ||
        *policy->remote_root != *record->remote_root) {
      throw workspace_untrusted_error();
    }
    bool all_revertible = !record->files.empty();
    for (const CodexRecordedFileChange& file : record->files) all_revertible = all_revertible && file.revertible;
    if (!all_revertible) {
      throw validation_error("Este turno contém uma alteração remota que não pode ser reconstruída com segurança.");
    }
    // Every file goes back on the server it was changed on: its own profile's
    // session in the owner window.
    std::map<std::string, std::shared_ptr<CodexRemoteFiles>> clients;
    const auto client_of = [&](const CodexRecordedFileChange& file) -> CodexRemoteFiles& {
      const std::string& profile = file.profile_id.empty() ? *record->profile_id : file.profile_id;
      auto& client = clients[profile];
      if (!client) client = open_agent_remote_files(manager, policy->owner_label, profile);
      return *client;
    };
    for (const CodexRecordedFileChange& file : record->files) client_of(file);
    for (const CodexRecordedFileChange& file : record->files) {
      CodexRemoteFiles& client = client_of(file);
      if (!file.after) {
        require_remote_missing(client, file.path);
      } else if (client.read(file.path).content != *file.after) {
        throw file_changed_error(file.path);
      }
    }
    std::vector<const CodexRecordedFileChange*> restored;
    for (auto it = record->files.rbegin(); it != record->files.rend(); ++it) {
      try {
        revert_remote_turn_changes(client_of(*it), remote_saves, *it, false);
        restored.push_back(&*it);
      } catch (const AppError&) {
        for (auto back = restored.rbegin(); back != restored.rend(); ++back) {
          try {
            revert_remote_turn_changes(client_of(**back), remote_saves, **back, true);
          } catch (const AppError&) {
            // The failure that started the rollback is the one reported.
          }
        }
        throw;
      }
    }
    manager.changes.mark_reverted(thread_id, turn_id);
    result.files = record->files.size();
  }
  check_workspace_trust(codex_trust_of(manager), *lease);
  return result;
}

}  // namespace qv
