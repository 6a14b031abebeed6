#include "codex/connection.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "codex/runtime_update/installation.h"
#include "codex/runtime_update/runtime_update.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "json/members.h"
#include "json/write.h"
#include "logging/log.h"
#include "rpc/connection.h"
#include "rpc/stderr_collector.h"
#include "rpc/transport.h"
#include "runtime/fd_io.h"
#include "runtime/process.h"
#include "runtime/task_pool.h"
#include "text/digest.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "workspace_trust/lease.h"

extern char** environ;

namespace qv {
namespace {

constexpr std::string_view kEnded = "O processo do Codex foi encerrado.";
constexpr std::string_view kChannelClosed = "A comunicação com o Codex foi encerrada.";
constexpr std::string_view kAbandoned = "A requisição ao Codex foi abandonada.";
constexpr std::string_view kClientName = "quorvalent";
constexpr std::string_view kClientTitle = "Quorvalent";
// The client version the program is told is this build's own.
constexpr std::string_view kClientVersion = QV_VERSION;
constexpr std::string_view kVersionPrefix = "codex-cli ";
// Lines of the program may carry whole diffs of up to 8 MiB, escaped.
constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;
// Until the agent's tools are built, every tool call fails with this text.
constexpr std::string_view kNoTools = "As ferramentas do Quorvalent não estão disponíveis nesta versão.";
// Credentials the program must never take from this process's environment:
// it signs in through the keyring only.
constexpr std::string_view kScrubbedVariables[] = {"OPENAI_API_KEY", "CODEX_API_KEY", "CODEX_ACCESS_TOKEN"};

// The payload of "codex://event".
struct CodexEventPayload {
  std::optional<std::string> conversation_id;
  std::optional<std::string> execution_id;
  std::string method;
  Json params;
  std::string scope;
  std::optional<std::string> window_id;
};

struct CodexEventPayloadForm {
  using P = CodexEventPayload;
  static constexpr std::string_view name = "CodexEventPayload";
  static constexpr auto fields = std::tuple{json::Field{"conversationId", &P::conversation_id},
                                            json::Field{"executionId", &P::execution_id},
                                            json::Field{"method", &P::method},
                                            json::Field{"params", &P::params},
                                            json::Field{"scope", &P::scope},
                                            json::Field{"windowId", &P::window_id}};
};

const std::string* text_of(const Json& value, std::string_view name) {
  const Json* found = json_member(value, name);
  return found && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> conversation_id_of(const Json& params) {
  if (!is_non_empty_object(&params)) return std::nullopt;
  if (const std::string* id = text_of(params, "threadId")) return *id;
  if (const Json* thread = json_member(params, "thread"); is_non_empty_object(thread)) {
    if (const std::string* id = text_of(*thread, "id")) return *id;
  }
  if (const Json* turn = json_member(params, "turn"); is_non_empty_object(turn)) {
    if (const std::string* id = text_of(*turn, "threadId")) return *id;
  }
  return std::nullopt;
}

std::optional<std::string> execution_id_of(const Json& params) {
  if (const std::string* id = text_of(params, "turnId")) return *id;
  if (const Json* turn = json_member(params, "turn"); is_non_empty_object(turn)) {
    if (const std::string* id = text_of(*turn, "id")) return *id;
  }
  return std::nullopt;
}

bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// ---- the router ----

struct RouterContext {
  std::weak_ptr<CodexManager> manager;
  CodexEvents events;
};

void emit_all(const CodexEvents& events, std::string_view event, const Json& payload) {
  if (events.to_all) events.to_all(event, payload);
}

void emit_to(const CodexEvents& events, const std::string& label, std::string_view event, const Json& payload) {
  if (events.to_window) events.to_window(label, event, payload);
}

Json tool_failure(const AppError& error) {
  std::string text = error.message;
  if (error.suggestion) text += " " + *error.suggestion;
  Json item = Json::object();
  item["text"] = std::move(text);
  item["type"] = "inputText";
  Json result = Json::object();
  result["contentItems"] = Json::array({std::move(item)});
  result["success"] = false;
  return result;
}

Json declined() {
  Json result = Json::object();
  result["decision"] = "decline";
  return result;
}

void handle_approval_request(CodexManager& manager, const CodexEvents& events, const std::string& method,
                             const Json& params, const rpc::Responder& responder) {
  const std::string* thread_id = is_non_empty_object(&params) ? text_of(params, "threadId") : nullptr;
  if (!thread_id) {
    responder.reply(declined());
    return;
  }
  const std::optional<CodexConversationPolicy> policy = codex_policy_of(manager, *thread_id);
  // No owner, no one to ask.
  if (!policy || policy->owner_label.empty()) {
    responder.reply(declined());
    return;
  }
  if (policy->lease_key) {
    const auto& trust = manager.handles().workspace_trust;
    if (!trust || !find_workspace_lease(*trust, *policy->lease_key)) {
      responder.reply(declined());
      return;
    }
  }
  if (!codex_approval_in_scope(*policy, params)) {
    responder.reply(declined());
    return;
  }
  const CodexApprovalRequest request = build_codex_approval_request(method, params);
  PendingCodexApproval pending;
  pending.variant = PendingCodexApproval::Variant::RuntimeRequest;
  pending.method = method;
  pending.owner_label = policy->owner_label;
  pending.lease_key = policy->lease_key;
  pending.thread_id = *thread_id;
  pending.responder = std::make_shared<rpc::Responder>(responder);
  manager.approvals.lock()->emplace(request.id, std::move(pending));
  emit_to(events, policy->owner_label, "codex://approval", codex_approval_request_json(request));
}

void handle_server_request(CodexManager& manager, const CodexEvents& events, const std::string& method,
                           const Json& params, const rpc::Responder& responder) {
  if (method == "item/tool/call") {
    CodexToolDispatcher dispatcher = manager.tool_dispatcher();
    if (!dispatcher) {
      responder.reply(tool_failure(validation_error(kNoTools)));
      return;
    }
    // A tool may wait for the user: never on the reading thread.
    task_pool().spawn([dispatcher = std::move(dispatcher), params, responder] {
      try {
        responder.reply(dispatcher(params));
      } catch (const AppError& error) {
        responder.reply(tool_failure(error));
      } catch (const std::exception& failure) {
        responder.reply(tool_failure(internal_error(failure)));
      }
    });
    return;
  }
  if (method == "item/commandExecution/requestApproval" || method == "execCommandApproval" ||
      method == "item/fileChange/requestApproval" || method == "applyPatchApproval") {
    handle_approval_request(manager, events, method, params, responder);
    return;
  }
  responder.reply_error(-32601, "Esta solicitação interativa não é suportada pelo Quorvalent.");
}

void handle_notification(CodexManager& manager, const CodexEvents& events, const std::string& method,
                         const Json& params) {
  if (method == "turn/diff/updated" && is_non_empty_object(&params)) {
    const std::string* thread_id = text_of(params, "threadId");
    const std::string* turn_id = text_of(params, "turnId");
    const std::string* diff = text_of(params, "diff");
    if (thread_id && turn_id && diff) {
      const auto policy = codex_policy_of(manager, *thread_id);
      if (policy && policy->local_root) {
        manager.changes.record_turn_diff(*thread_id, *turn_id, *policy->local_root, *diff);
      }
    }
  }
  if (method == "turn/completed" || method == "turn/failed" || method == "turn/interrupted") {
    const std::string* thread_id = is_non_empty_object(&params) ? text_of(params, "threadId") : nullptr;
    const std::optional<std::string> turn_id = is_non_empty_object(&params) ? execution_id_of(params) : std::nullopt;
    if (thread_id && turn_id) finish_codex_turn(manager, *thread_id, *turn_id);
  }
  const std::optional<std::string> conversation = conversation_id_of(params);
  const bool runtime_event =
      method.starts_with("account/") || method == "runtime/stopped" || (method == "error" && !conversation);
  if (runtime_event) {
    emit_all(events, "codex://event", codex_event_payload(method, params, "runtime", std::nullopt));
    return;
  }
  std::string owner;
  if (conversation) {
    if (const auto policy = codex_policy_of(manager, *conversation)) owner = policy->owner_label;
  }
  if (owner.empty()) {
    log::warn(kCodexLogTarget, "evento de conversa do Codex sem janela proprietária foi descartado",
              {{"method", method}});
    return;
  }
  emit_to(events, owner, "codex://event", codex_event_payload(method, params, "conversation", owner));
}

bool route_message(const RouterContext& context, Json& message, const rpc::Responder& responder) {
  const auto manager = context.manager.lock();
  if (!manager) {
    if (responder) responder.reply(declined());
    return true;
  }
  const std::string method = message["method"].get<std::string>();
  static const Json kNull = nullptr;
  const auto params_member = message.find("params");
  const Json& params = params_member != message.end() ? *params_member : kNull;
  if (responder) {
    handle_server_request(*manager, context.events, method, params, responder);
  } else {
    handle_notification(*manager, context.events, method, params);
  }
  return true;
}

// The program is gone: its approvals are declined, its turns forgotten and
// every window told.
void wind_down(const RouterContext& context) {
  const auto manager = context.manager.lock();
  if (!manager) return;
  std::unordered_map<std::string, PendingCodexApproval> taken;
  try {
    manager->approvals.lock()->swap(taken);
    for (const auto& [id, approval] : taken) settle_codex_approval(context.events, id, approval);
    *manager->turns.lock() = CodexTurnRegistry{};
  } catch (const LockPoisoned& poisoned) {
    log::warn(kCodexLogTarget, poisoned.what());
  }
  Json params = Json::object();
  params["message"] = kEnded;
  emit_all(context.events, "codex://event", codex_event_payload("runtime/stopped", params, "runtime", std::nullopt));
}

rpc::ConnectionOptions channel_options() {
  rpc::ConnectionOptions options;
  options.name = "codex";
  options.framing = rpc::Framing::Lines;
  options.max_message_bytes = kMaxLineBytes;
  options.call_timeout = kCodexRequestWait;
  options.closed_text = std::string(kEnded);
  options.log_target = std::string(kCodexLogTarget);
  options.invalid_message_log = "Codex enviou uma mensagem JSON inválida";
  options.remote_error_text = "O Codex recusou a requisição.";
  options.any_error_member_fails = true;
  options.missing_result_is_null = true;
  options.log_invalid_message_detail = false;
  options.end_on_invalid_utf8 = true;
  options.sorted_answer_members = true;
  // The program may still read its input when its output has ended: the
  // approvals it waits for are declined.
  options.answer_after_end = true;
  return options;
}

// Counts one request from its start to its outcome.
class InFlight {
 public:
  explicit InFlight(std::atomic<std::size_t>& count) : count_(count) { ++count_; }
  ~InFlight() { --count_; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

std::string short_hash(std::string_view text) { return text::sha256_hex(text).substr(0, 16); }

}  // namespace

// ---- connection ----

CodexConnection::CodexConnection() = default;

CodexConnection::~CodexConnection() {
  // The group first, so the channel's threads see the end of the streams.
  child.reset();
  stderr_reader.reset();
  channel.reset();
}

bool CodexConnection::alive() const { return channel && !channel->closed(); }

std::size_t CodexConnection::pending_requests() const { return pending.load(); }

Json codex_event_payload(std::string_view method, const Json& params, std::string_view scope,
                         const std::optional<std::string>& window_id) {
  const std::optional<std::string> conversation = conversation_id_of(params);
  const std::optional<std::string> execution = is_non_empty_object(&params) ? execution_id_of(params) : std::nullopt;
  return json::Record<CodexEventPayload, CodexEventPayloadForm>::encode(
      CodexEventPayload{conversation, execution, std::string(method), params, std::string(scope), window_id});
}

// ---- runtime location ----

std::map<std::string, std::string> codex_child_environment(const std::filesystem::path& runtime_dir) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    env[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  env["CODEX_HOME"] = runtime_dir.string();
  for (std::string_view name : kScrubbedVariables) env.erase(std::string(name));
  return env;
}

CodexVersion validate_codex_version(std::string_view text) {
  const AppError invalid = validation_error("O registro retornou uma versão inválida do Codex.");
  const AppError unstable = validation_error("Somente versões estáveis oficiais do Codex são permitidas.");
  std::string_view core = text;
  bool extra = false;
  if (const std::size_t cut = core.find_first_of("-+"); cut != std::string_view::npos) {
    // Pre-release and build identifiers: non-empty dot-separated runs of
    // [0-9A-Za-z-].
    const std::string_view tail = core.substr(cut + 1);
    if (tail.empty()) throw invalid;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= tail.size(); ++i) {
      if (i == tail.size() || tail[i] == '.' || tail[i] == '+') {
        if (i == start) throw invalid;
        start = i + 1;
        continue;
      }
      const char c = tail[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) throw invalid;
    }
    core = core.substr(0, cut);
    extra = true;
  }
  std::uint64_t parts[3];
  std::size_t index = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= core.size(); ++i) {
    if (i < core.size() && core[i] != '.') continue;
    if (index == 3) throw invalid;
    const std::string_view number = core.substr(start, i - start);
    if (number.empty() || (number.size() > 1 && number.front() == '0')) throw invalid;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parts[index]);
    if (error != std::errc() || end != number.data() + number.size()) throw invalid;
    ++index;
    start = i + 1;
  }
  if (index != 3) throw invalid;
  if (extra) throw unstable;
  if (fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]) != text) throw unstable;
  return {parts[0], parts[1], parts[2]};
}

CodexManager::Locations default_codex_locations() {
  CodexManager::Locations locations;
  locations.from_environment = true;
  if (const char* value = std::getenv("QUORVALENT_CODEX_PATH")) {
    locations.override_present = true;
    if (text::is_valid_utf8(value)) locations.override_path = std::filesystem::path(value);
  }
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) locations.shipped = self.parent_path() / "codex-runtime/bin/codex";
#ifdef QV_CODEX_DEV_EXECUTABLE
  locations.development = std::filesystem::path(QV_CODEX_DEV_EXECUTABLE);
#endif
  locations.shipped_version = std::string(kShippedCodexVersion);
  return locations;
}

std::filesystem::path locate_codex_executable(const CodexManager::Locations& locations) {
  for (const auto* candidate : {&locations.override_path, &locations.shipped, &locations.development}) {
    if (*candidate && !(*candidate)->empty() && is_file(**candidate)) return **candidate;
  }
  throw app_error_with_suggestion(
      new_app_error(AppErrorKind::NotFound, "O runtime nativo do Codex não foi encontrado nesta instalação."),
      "Reinstale o Quorvalent usando o instalador oficial.");
}

ResolvedCodexRuntime resolve_codex_launch_target(const CodexManager::Locations& locations) {
  return {locate_codex_executable(locations), locations.shipped_version};
}

bool codex_override_present(const CodexManager::Locations& locations) {
  if (locations.from_environment) return std::getenv("QUORVALENT_CODEX_PATH") != nullptr;
  return locations.override_present;
}

ResolvedCodexRuntime choose_codex_executable(const CodexManager::Locations& locations,
                                             const std::filesystem::path& runtime_dir, bool shipped_only) {
  if (!shipped_only && !codex_override_present(locations)) {
    if (auto active = resolve_active_codex_update(runtime_dir)) {
      return {std::move(active->executable), std::move(active->version)};
    }
  }
  return resolve_codex_launch_target(locations);
}

std::optional<std::string> probe_codex_version(const std::filesystem::path& executable,
                                               const std::filesystem::path& runtime_dir) {
  ProcessSpec spec;
  spec.program = executable.string();
  spec.args = {"--version"};
  spec.env = codex_child_environment(runtime_dir);
  // The group is killed when the wait runs out.
  SpawnResult<ProcessOutput> ran = run_and_capture(spec, kCodexVersionProbeWait.get());
  if (!ran) return std::nullopt;
  const ProcessOutput& output = ran.value();
  if (output.timed_out || output.exit_code != 0) return std::nullopt;
  const std::string lossy = text::utf8_lossy(output.stdout_bytes);
  const std::string text(text::trim_white_space(lossy));
  if (!text.starts_with(kVersionPrefix)) return std::nullopt;
  std::string version = text.substr(kVersionPrefix.size());
  try {
    validate_codex_version(version);
  } catch (const AppError&) {
    return std::nullopt;
  }
  return version;
}

// ---- launch ----

std::shared_ptr<CodexConnection> start_codex_app_server(CodexManager& manager, bool shipped_only) {
  CodexManager::Locations locations = manager.locations();
  if (locations.from_environment) locations = default_codex_locations();
  const ResolvedCodexRuntime target = choose_codex_executable(locations, manager.runtime_dir(), shipped_only);
  const std::string version = probe_codex_version(target.executable, manager.runtime_dir()).value_or(target.version);

  ProcessSpec spec;
  spec.program = target.executable.string();
  spec.args = {
      "-c", "cli_auth_credentials_store=\"keyring\"", "-c", "forced_login_method=\"chatgpt\"", "app-server", "--stdio"};
  spec.env = codex_child_environment(manager.runtime_dir());
  spec.stdin_mode = StdinMode::Pipe;
  SpawnResult<Process> started = Process::spawn(spec);
  if (!started) {
    throw retry_or_restart_hint(
        fmt::format("Não foi possível iniciar o Codex: {}", std::strerror(started.error().error_number)));
  }
  auto connection = std::make_shared<CodexConnection>();
  connection->child = std::make_unique<Process>(std::move(started).value());
  UniqueFd in = duplicate_fd(connection->child->stdin_fd());
  if (!in) throw retry_or_restart_hint("O processo do Codex não abriu a entrada padrão.");
  UniqueFd out = duplicate_fd(connection->child->stdout_fd());
  if (!out) throw retry_or_restart_hint("O processo do Codex nao abriu a saida padrao.");
  UniqueFd err = duplicate_fd(connection->child->stderr_fd());
  if (!err) throw retry_or_restart_hint("O processo do Codex nao abriu a saida de erro.");
  // Only the channel's copy stays open, so closing it ends the program's input.
  connection->child->close_stdin();

  // The text of the program's error stream never reaches the log.
  auto stderr_ok = std::make_shared<bool>(true);
  connection->stderr_reader = std::make_unique<rpc::StderrCollector>(
      "codex-stderr", std::make_unique<rpc::FdTransport>(std::move(err), UniqueFd()), rpc::kDefaultStderrTail,
      [stderr_ok](std::string_view line) {
        // After a line that is not UTF-8 nothing more is logged; the stream
        // is still drained so the program never stalls on it.
        if (!*stderr_ok) return true;
        if (!text::is_valid_utf8(line)) {
          *stderr_ok = false;
          return true;
        }
        if (!text::trim_white_space(line).empty())
          log::warn(kCodexLogTarget, "codex app-server relatou um erro interno");
        return true;
      });

  RouterContext context{manager.weak_from_this(), manager.events()};
  connection->channel = std::make_unique<rpc::Connection>(
      std::make_unique<rpc::FdTransport>(std::move(out), std::move(in)), channel_options());
  connection->channel->set_inline_handler(
      [context](Json& message, const rpc::Responder& responder) { return route_message(context, message, responder); });
  connection->channel->set_end_handler([context](rpc::EndReason) { wind_down(context); });
  connection->started_at = static_cast<std::int64_t>(std::time(nullptr));
  connection->version = version;
  connection->channel->start();

  Json client_info = Json::object();
  client_info["name"] = kClientName;
  client_info["title"] = kClientTitle;
  client_info["version"] = kClientVersion;
  Json capabilities = Json::object();
  capabilities["experimentalApi"] = true;
  Json params = Json::object();
  params["capabilities"] = std::move(capabilities);
  params["clientInfo"] = std::move(client_info);
  // A failure drops the only handle, which kills the group.
  send_codex_request(*connection, "initialize", std::move(params));
  if (!connection->channel->notify("initialized", Json::object())) throw retry_or_restart_hint(kChannelClosed);
  return connection;
}

std::shared_ptr<CodexConnection> select_codex_runtime(CodexManager& manager) {
  std::lock_guard lock(manager.process_mutex);
  if (manager.process && manager.process->alive()) return manager.process;
  std::shared_ptr<CodexConnection> connection;
  try {
    connection = start_codex_app_server(manager);
  } catch (const AppError&) {
    // An updated runtime that fails to start gives way, once, to the copy
    // shipped with the application.
    bool active = false;
    try {
      active = resolve_active_codex_update(manager.runtime_dir()).has_value();
    } catch (...) {
    }
    if (!active || codex_override_present(manager.locations())) throw;
    log::warn(kCodexLogTarget, "Runtime atualizado do Codex falhou; usando a versão incluída.");
    restore_codex_runtime(manager);
    connection = start_codex_app_server(manager, true);
  }
  manager.process = connection;
  return connection;
}

std::shared_ptr<CodexConnection> current_codex_connection(CodexManager& manager) {
  std::lock_guard lock(manager.process_mutex);
  if (manager.process && manager.process->alive()) return manager.process;
  return nullptr;
}

// ---- requests ----

namespace {

// The outcome of one call on the channel, for both kinds of request.
enum class CallEnd { Result, Remote, Ended, Unwritten, TimedOut, Abandoned };

struct CallOutcome {
  CallEnd end = CallEnd::Result;
  Json result;
  std::string text;
};

CallOutcome call_channel(CodexConnection& connection, std::string_view method, Json params,
                         const std::function<void(std::uint64_t)>& on_id = nullptr,
                         const CancellationToken* cancel = nullptr) {
  InFlight in_flight(connection.pending);
  CallOutcome outcome;
  try {
    outcome.result =
        connection.channel->call(method, std::move(params), Json(nullptr), kCodexRequestWait.get(), cancel, on_id);
  } catch (const rpc::CallError& error) {
    outcome.text = error.what();
    switch (error.failure()) {
      case rpc::CallFailure::Remote:
        outcome.end = CallEnd::Remote;
        break;
      case rpc::CallFailure::TimedOut:
        outcome.end = CallEnd::TimedOut;
        break;
      case rpc::CallFailure::Cancelled:
        if (cancel && cancel->is_cancelled()) {
          outcome.end = CallEnd::Abandoned;
          break;
        }
        [[fallthrough]];
      case rpc::CallFailure::Closed:
        // A write that failed while the program still runs closed only the
        // way in.
        outcome.end = connection.channel->closed() ? CallEnd::Ended : CallEnd::Unwritten;
        break;
    }
  } catch (const rpc::FrameError&) {
    outcome.end = CallEnd::Unwritten;
  }
  return outcome;
}

}  // namespace

Json send_codex_request(CodexConnection& connection, std::string_view method, Json params,
                        const CancellationToken* cancel) {
  ++connection.request_count;
  if (!connection.alive()) {
    ++connection.request_failures;
    throw retry_or_restart_hint(kEnded);
  }
  CallOutcome outcome = call_channel(connection, method, std::move(params), nullptr, cancel);
  switch (outcome.end) {
    case CallEnd::Result:
      return std::move(outcome.result);
    case CallEnd::Remote:
      ++connection.request_failures;
      throw retry_or_restart_hint(outcome.text);
    case CallEnd::Ended:
      ++connection.request_failures;
      throw retry_or_restart_hint(kEnded);
    case CallEnd::Unwritten:
      ++connection.request_failures;
      throw retry_or_restart_hint(kChannelClosed);
    case CallEnd::TimedOut:
      ++connection.request_failures;
      ++connection.request_timeouts;
      throw timeout_error();
    case CallEnd::Abandoned:
      // The caller gave up on the answer; nothing failed on the program's side.
      throw retry_or_restart_hint(kAbandoned);
  }
  throw retry_or_restart_hint(kEnded);
}

CodexTurnOutcome send_codex_turn_request(CodexConnection& connection, const CodexTurnRequest& request) {
  CodexTurnOutcome turn;
  ++connection.request_count;
  if (!connection.alive()) {
    ++connection.request_failures;
    turn.error = retry_or_restart_hint(kEnded);
    return turn;
  }
  const Json params = request.params ? *request.params : Json(nullptr);
  const std::string payload = json::write_compact(params);
  const std::string payload_hash = text::sha256_hex(payload);
  const std::string thread_hash = short_hash(request.thread_id);
  const std::string context_hash = request.lease_key ? short_hash(*request.lease_key) : std::string("unbound");
  std::uint64_t rpc_id = 0;
  // Metadata, sizes and hashes only: never the message, the conversation or
  // the workspace in clear.
  const auto ledger = [&](std::uint64_t id) {
    rpc_id = id;
    log::info(kCodexLedgerTarget, "ledger sanitizado de turn Codex",
              {{"event", "codex.turn.ledger"},
               {"user_intent_id", request.user_intent_id},
               {"thread_hash", thread_hash},
               {"context_hash", context_hash},
               {"model", request.config.model},
               {"reasoning", request.config.reasoning},
               {"service_tier", request.config.service_tier.value_or("default")},
               {"config_revision", request.config.config_revision.value_or(0)},
               {"config_source", request.config.config_source.value_or("unknown")},
               {"origin", request.origin},
               {"rpc_id", id},
               {"method", request.method},
               {"turn_start_count", 1},
               {"retry_count", 0},
               {"payload_bytes", payload.size()},
               {"payload_hash", payload_hash},
               {"outcome", "dispatched"}});
  };
  CallOutcome outcome = call_channel(connection, request.method, params, ledger);
  const auto unknown = [] {
    return app_error_with_suggestion(
        new_app_error(AppErrorKind::OutcomeUnknown,
                      "O runtime pode ter iniciado este turno, mas o reconhecimento não chegou."),
        "O Quorvalent bloqueou novos envios nesta conversa para evitar cobrança duplicada. Verifique o histórico "
        "ou reinicie em uma nova conversa somente após decidir conscientemente.");
  };
  switch (outcome.end) {
    case CallEnd::Result:
      log::info(kCodexLedgerTarget, "turn Codex reconhecido", {{"rpc_id", rpc_id}, {"outcome", "acknowledged"}});
      turn.result = std::move(outcome.result);
      return turn;
    case CallEnd::Remote:
      ++connection.request_failures;
      turn.error = retry_or_restart_hint(outcome.text);
      return turn;
    case CallEnd::Ended:
    case CallEnd::Abandoned:
      ++connection.request_failures;
      turn.error = retry_or_restart_hint(kEnded);
      return turn;
    case CallEnd::Unwritten:
      ++connection.request_failures;
      // Nothing reached the program when the id was never handed out.
      if (rpc_id == 0) {
        turn.error = retry_or_restart_hint(kChannelClosed);
      } else {
        turn.error = unknown();
        turn.acknowledgement_lost = true;
      }
      return turn;
    case CallEnd::TimedOut:
      ++connection.request_failures;
      ++connection.request_timeouts;
      turn.error = unknown();
      turn.acknowledgement_lost = true;
      return turn;
  }
  return turn;
}

// ---- interrupts and window release ----

void interrupt_codex_turn(CodexManager& manager, const std::string& thread_id, const std::string& turn_id) {
  const auto connection = select_codex_runtime(manager);
  Json params = Json::object();
  params["threadId"] = thread_id;
  params["turnId"] = turn_id;
  send_codex_request(*connection, "turn/interrupt", std::move(params));
}

void codex_interrupt(CodexManager& manager, const std::string& window_label, const std::string& thread_id,
                     const std::string& turn_id) {
  // Only the owner window stops a turn; a conversation without an owner
  // belongs to no window.
  const auto policy = codex_policy_of(manager, thread_id);
  if (!policy || policy->owner_label.empty() || policy->owner_label != window_label) {
    throw permission_denied_error("conversa do Codex pertencente a outra janela");
  }
  interrupt_codex_turn(manager, thread_id, turn_id);
  finish_codex_turn(manager, thread_id, turn_id);
}

void release_codex_window(CodexManager& manager, const std::string& window_label) {
  decline_window_codex_approvals(manager, window_label);
  std::set<std::string> owned;
  {
    auto policies = manager.policies.lock();
    for (const auto& [thread_id, policy] : *policies) {
      if (!policy.owner_label.empty() && policy.owner_label == window_label) owned.insert(thread_id);
    }
  }
  std::vector<CodexTurnPair> running;
  if (!owned.empty()) {
    auto registry = manager.turns.lock();
    for (const auto& [key, pairs] : registry->running) {
      for (const CodexTurnPair& pair : pairs) {
        if (owned.contains(pair.thread_id)) running.push_back(pair);
      }
    }
  }
  if (!running.empty()) {
    try {
      const auto connection = select_codex_runtime(manager);
      for (const CodexTurnPair& pair : running) {
        Json params = Json::object();
        params["threadId"] = pair.thread_id;
        params["turnId"] = pair.turn_id;
        try {
          send_codex_request(*connection, "turn/interrupt", std::move(params));
        } catch (const AppError&) {
          // The window is gone either way; its turn leaves the registry.
        }
        finish_codex_turn(manager, pair.thread_id, pair.turn_id);
      }
    } catch (const AppError& error) {
      // No program runs, so neither do its turns.
      log::warn(kCodexLogTarget, "não foi possível interromper os turnos da janela fechada",
                {{"error", error.message}});
      for (const CodexTurnPair& pair : running) finish_codex_turn(manager, pair.thread_id, pair.turn_id);
    }
  }
  auto policies = manager.policies.lock();
  std::erase_if(*policies, [&](const auto& entry) { return entry.second.owner_label == window_label; });
}

}  // namespace qv
