#include "codex/runtime_update/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>

#include "codex/connection.h"
#include "codex/runtime_update/refusals.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "json/members.h"
#include "json/parse.h"
#include "json/write.h"
#include "rpc/connection.h"
#include "rpc/transport.h"
#include "runtime/fd_io.h"
#include "runtime/process.h"
#include "runtime/unique_fd.h"
#include "runtime/named_thread.h"
#include "runtime/deadline.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct ProtocolMethod {
  std::string_view method;
  std::vector<std::string_view> params;
};

// What the agent bridge sends, method by method.
const std::vector<ProtocolMethod>& protocol_table() {
  static const std::vector<ProtocolMethod> table = {
      {"initialize", {"clientInfo", "capabilities"}},
      {"account/read", {"refreshToken"}},
      {"account/login/start", {"type", "appBrand", "useHostedLoginSuccessPage"}},
      {"account/logout", {}},
      {"account/usage/read", {}},
      {"account/rateLimits/read", {}},
      {"model/list", {"cursor", "limit", "includeHidden"}},
      {"thread/start",
       {"cwd", "sandbox", "approvalPolicy", "approvalsReviewer", "personality", "serviceName", "developerInstructions",
        "dynamicTools", "model", "config", "serviceTier"}},
      {"thread/resume",
       {"threadId", "cwd", "sandbox", "approvalPolicy", "approvalsReviewer", "personality", "developerInstructions",
        "model", "config", "serviceTier"}},
      {"thread/fork", {"threadId", "cwd"}},
      {"thread/delete", {"threadId"}},
      {"turn/start", {"threadId", "input", "summary", "model", "effort", "serviceTier"}},
      {"turn/interrupt", {"threadId", "turnId"}},
      {"review/start", {"threadId", "target", "delivery"}},
      {"skills/list", {"cwds", "forceReload"}},
      {"hooks/list", {"cwds"}},
      {"mcpServerStatus/list", {"cursor", "limit"}},
  };
  return table;
}

constexpr std::string_view kChangedParams =
    "O novo Codex alterou parâmetros usados pelo Quorvalent. A versão anterior foi preservada; essa versão exige "
    "atualizar o aplicativo.";

bool is_null_type(const Json* schema) {
  const Json* type = schema ? json_member(*schema, "type") : nullptr;
  return type && type->is_string() && type->get_ref<const std::string&>() == "null";
}

bool allows_null(const Json* params) {
  if (!params || !params->is_object()) return false;
  if (is_null_type(params)) return true;
  const Json* any_of = json_member(*params, "anyOf");
  if (!any_of || !any_of->is_array()) return false;
  for (const Json& option : *any_of) {
    if (is_null_type(&option)) return true;
  }
  return false;
}

const Json* find_variant(const Json& variants, std::string_view method) {
  for (const Json& variant : variants) {
    const Json* properties = json_member(variant, "properties");
    const Json* method_schema = properties ? json_member(*properties, "method") : nullptr;
    const Json* names = method_schema ? json_member(*method_schema, "enum") : nullptr;
    if (!names || !names->is_array() || names->empty()) continue;
    const Json& first = names->front();
    if (first.is_string() && first.get_ref<const std::string&>() == method) return &variant;
  }
  return nullptr;
}

bool offers_chatgpt(const Json& schema) {
  const Json* properties = json_member(schema, "properties");
  const Json* type = properties ? json_member(*properties, "type") : nullptr;
  const Json* names = type ? json_member(*type, "enum") : nullptr;
  if (!names || !names->is_array()) return false;
  for (const Json& name : *names) {
    if (name.is_string() && name.get_ref<const std::string&>() == "chatgpt") return true;
  }
  return false;
}

using codex_update::refuse;

using codex_update::refuse_errno;

std::string read_client_schema(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) refuse_errno(errno);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      refuse_errno(errno);
    }
    if (got == 0) break;
    if (static_cast<std::uint64_t>(got) > kCodexClientSchemaLimit - bytes.size()) {
      refuse("Contrato do runtime excede o limite permitido.");
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

[[noreturn]] void probe_timed_out() {
  throw new_app_error(AppErrorKind::Timeout, "O novo Codex não respondeu à verificação.");
}

rpc::ConnectionOptions probe_channel_options() {
  rpc::ConnectionOptions options;
  options.name = "codex-probe";
  options.framing = rpc::Framing::Lines;
  // The limit counts a line with its line feed.
  options.max_message_bytes = kCodexProbeLineLimit - 1;
  options.log_target = "tervanel_osmeki_lib::codex";
  options.strict_json = true;
  options.end_on_invalid_message = true;
  options.unterminated_end_is_refused = true;
  // Any "error" member, and an answer without "result", fail the check.
  options.any_error_member_fails = true;
  options.missing_result_fails = true;
  return options;
}

// The result of one request, waited for until `deadline`; the program's
// other lines are passed over.
Json ask(rpc::Connection& channel, std::string_view method, Json params,
         std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) probe_timed_out();
  try {
    return channel.call(method, std::move(params), nullptr,
                        std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  } catch (const rpc::CallError& error) {
    switch (error.failure()) {
      case rpc::CallFailure::Remote:
        refuse("O novo Codex não passou na verificação de compatibilidade.");
      case rpc::CallFailure::TimedOut:
      case rpc::CallFailure::Cancelled:
        probe_timed_out();
      case rpc::CallFailure::Closed:
        break;
    }
  }
  const std::optional<rpc::EndReason> ended = channel.end_reason();
  // Still open: the request could not be written.
  if (!ended) refuse_errno(EPIPE);
  if (*ended == rpc::EndReason::InvalidMessage) refuse("Protocolo do novo Codex incompatível.");
  if (*ended == rpc::EndReason::ReadFailed) refuse_errno(EIO);
  refuse("Resposta inválida do novo runtime.");
}

}  // namespace

bool params_schema_matches(const Json& schema, const std::vector<std::string_view>& params) {
  const auto sent = [&](const std::string& name) {
    for (std::string_view param : params) {
      if (param == name) return true;
    }
    return false;
  };
  if (const Json* required = json_member(schema, "required"); required && required->is_array()) {
    for (const Json& name : *required) {
      if (!name.is_string() || !sent(name.get_ref<const std::string&>())) return false;
    }
  }
  if (params.empty()) return true;
  const Json* properties = json_member(schema, "properties");
  if (!properties || !properties->is_object()) return false;
  for (std::string_view param : params) {
    if (!properties->contains(std::string(param))) return false;
  }
  return true;
}

void check_codex_protocol_compatibility(const Json& schema) {
  const Json* variants = json_member(schema, "oneOf");
  if (!variants || !variants->is_array()) refuse("Formato do protocolo Codex incompatível.");
  const Json* definitions = json_member(schema, "definitions");
  if (definitions && !definitions->is_object()) definitions = nullptr;
  for (const ProtocolMethod& entry : protocol_table()) {
    const Json* variant = find_variant(*variants, entry.method);
    if (!variant) refuse("O novo Codex removeu um comando usado pelo Quorvalent.");
    const Json* properties = json_member(*variant, "properties");
    const Json* params = properties ? json_member(*properties, "params") : nullptr;
    if (entry.params.empty() && allows_null(params)) continue;
    const Json* reference = params ? json_member(*params, "$ref") : nullptr;
    constexpr std::string_view kPrefix = "#/definitions/";
    if (!reference || !reference->is_string() || reference->get_ref<const std::string&>().size() < kPrefix.size() ||
        !reference->get_ref<const std::string&>().starts_with(kPrefix)) {
      refuse("Parâmetros do protocolo Codex incompatíveis.");
    }
    const std::string name = reference->get_ref<const std::string&>().substr(kPrefix.size());
    const Json* definition = definitions ? json_member(*definitions, name.c_str()) : nullptr;
    const bool login = entry.method == "account/login/start";
    bool fits = false;
    if (const Json* options = definition ? json_member(*definition, "oneOf") : nullptr;
        options && options->is_array()) {
      for (const Json& option : *options) {
        if (params_schema_matches(option, entry.params) && (!login || offers_chatgpt(option))) {
          fits = true;
          break;
        }
      }
    } else {
      fits = params_schema_matches(definition ? *definition : Json(nullptr), entry.params);
    }
    if (!fits) refuse(kChangedParams);
  }
}

void generate_and_check_codex_schema(const fs::path& executable, const fs::path& probe_home) {
  std::error_code error;
  fs::create_directories(probe_home, error);
  if (error) throw app_error_from_io(error);
  const fs::path schema_dir = probe_home / "schema";
  ProcessSpec command;
  command.program = executable.string();
  command.args = {"app-server", "generate-json-schema", "--experimental", "--out", schema_dir.string()};
  command.env = codex_child_environment(probe_home);
  SpawnResult<ProcessOutput> ran = run_and_capture(command, kCodexSchemaGenerationWait.get());
  if (!ran) throw app_error_from_io(ran.error().io);
  if (ran->timed_out) refuse("O novo runtime não gerou os contratos de compatibilidade.");
  if (ran->exit_code != 0) refuse("O novo runtime não gerou contratos válidos.");
  const std::string bytes = read_client_schema(schema_dir / "ClientRequest.json");
  Json schema;
  try {
    schema = json::parse(bytes);
  } catch (const std::exception&) {
    refuse("Contrato do runtime inválido.");
  }
  check_codex_protocol_compatibility(schema);
}

void probe_codex_runtime(Process& process, std::string_view version, std::chrono::steady_clock::time_point deadline) {
  if (process.stdin_fd() < 0) refuse("Probe sem entrada.");
  if (process.stdout_fd() < 0) refuse("Probe sem saída.");
  UniqueFd input = duplicate_fd(process.stdin_fd());
  UniqueFd output = duplicate_fd(process.stdout_fd());
  if (!input || !output) refuse_errno(errno);
  rpc::Connection channel(std::make_unique<rpc::FdTransport>(std::move(output), std::move(input)),
                          probe_channel_options());
  channel.start();

  Json client_info = Json::object();
  client_info["name"] = "quorvalent";
  client_info["version"] = QV_VERSION;
  Json capabilities = Json::object();
  capabilities["experimentalApi"] = true;
  Json params = Json::object();
  params["clientInfo"] = std::move(client_info);
  params["capabilities"] = std::move(capabilities);
  const Json initialized = ask(channel, "initialize", std::move(params), deadline);
  const Json* agent = json_member(initialized, "userAgent");
  const std::string agent_text = agent && agent->is_string() ? agent->get<std::string>() : std::string();
  if (agent_text.find(version) == std::string::npos) refuse("O executável não informou a versão esperada.");
  if (!channel.notify("initialized", Json::object())) refuse_errno(EPIPE);

  Json list = Json::object();
  list["limit"] = 100;
  list["includeHidden"] = false;
  const Json models = ask(channel, "model/list", std::move(list), deadline);
  const Json* data = json_member(models, "data");
  if (!data || !data->is_array()) refuse("Catálogo de modelos incompatível.");
}

void run_codex_live_probe(const fs::path& executable, const fs::path& probe_home, std::string_view version) {
  std::error_code error;
  fs::create_directories(probe_home, error);
  if (error) throw app_error_from_io(error);
  ProcessSpec command;
  command.program = executable.string();
  command.args = {"-c", "cli_auth_credentials_store=\"keyring\"", "app-server", "--stdio"};
  command.env = codex_child_environment(probe_home);
  command.stdin_mode = StdinMode::Pipe;
  SpawnResult<Process> started = Process::spawn(command);
  if (!started) refuse("O novo runtime não pôde ser iniciado.");
  Process process = std::move(started).value();
  // The error stream is read and thrown away so the program never stalls on
  // a full pipe.
  NamedThread drain;
  if (UniqueFd err = duplicate_fd(process.stderr_fd()); err) {
    drain = NamedThread("probe-stderr", [fd = std::make_shared<UniqueFd>(std::move(err))] {
      char buffer[8192];
      while (true) {
        const ssize_t got = ::read(fd->get(), buffer, sizeof buffer);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        break;
      }
    });
  }
  const auto deadline = deadline_after(kCodexLiveProbeWait.get());
  std::optional<AppError> failure;
  bool timed_out = false;
  try {
    probe_codex_runtime(process, version, deadline);
  } catch (const AppError& refusal) {
    failure = refusal;
    timed_out = refusal.kind == AppErrorKind::Timeout;
  }
  process.kill_group(SIGKILL);
  process.wait();
  drain.join();
  if (!timed_out) fs::remove_all(probe_home, error);
  if (failure) throw *failure;
}

}  // namespace qv
