// The commands that preview, send and cancel API requests and forget the
// HTTP clients' cookies.
#include "apiclient/codec.h"
#include "apiclient/history.h"
#include "apiclient/http/execute.h"
#include "apiclient/store.h"
#include "commands/apiclient/apiclient_commands.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "shell/app.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace qv {
namespace {

using Args = json::CommandArgs;

struct RequestArgs {
  ApiRequestInput input;
  std::optional<std::string> environment_id;
  std::optional<std::string> request_id;
};

RequestArgs request_args(const Args& args) {
  RequestArgs out;
  out.input = args.get<ApiRequestInput>("input");
  out.environment_id = args.get<std::optional<std::string>>("environmentId");
  out.request_id = args.get<std::optional<std::string>>("requestId");
  return out;
}

Json preview_request(CommandContext& context, const Args& args) {
  RequestArgs call = request_args(args);
  ApiClientStore& store = api_store(context);
  const ApiRequest request = build_api_request_from_input(std::move(call.input), call.request_id);
  const ApiRequestContext request_context =
      resolve_api_request_context(store, request.collection_id, request.folder_id, call.environment_id);
  PreparedApiRequest prepared = prepare_api_request(store.credentials(), request_context, request, std::nullopt);
  ApiRequestPreview preview{std::move(prepared.unresolved_variables), std::move(prepared.resolved_url_masked),
                            std::move(prepared.resolved_headers_masked), std::move(prepared.curl_command)};
  return json::encode(preview);
}

HistoryEntry history_entry(const ApiRequest& request, const std::optional<std::string>& request_id,
                           std::string id = text::new_uuid_v4()) {
  HistoryEntry entry;
  entry.id = std::move(id);
  entry.request_id = request_id;
  entry.name = text::trim_white_space(request.name).empty() ? "Sem título" : request.name;
  entry.method = request.method;
  entry.executed_at = api_timestamp();
  return entry;
}

Json send_request(CommandContext& context, const Args& args) {
  const auto execution_id = args.get<std::string>("executionId");
  RequestArgs call = request_args(args);
  ApiClientStore& store = api_store(context);
  ApiHttpState& http_state = api_http(context);
  const ApiRequest request = build_api_request_from_input(call.input, call.request_id);
  const ApiRequestContext request_context =
      resolve_api_request_context(store, request.collection_id, request.folder_id, call.environment_id);
  std::optional<std::string> environment_name;
  if (request_context.environment) environment_name = request_context.environment->name;

  // A large body goes to its history file while it arrives, under the id
  // its entry will have.
  const std::string entry_id = text::new_uuid_v4();
  HistoryBodyWriter body_file(store, entry_id);
  ApiSendResult result;
  try {
    result = execute_api_request(store.credentials(), http_state, execution_id, context.window_label(),
                                 request_context, request, nullptr, &body_file);
  } catch (const AppError& error) {
    if (error.kind == AppErrorKind::Canceled) throw;
    HistoryEntry entry = history_entry(request, call.request_id);
    entry.error = error.message;
    try {
      push_api_history_entry(store, std::move(entry));
    } catch (const AppError&) {
      // The answer is the execution's error whatever became of its entry.
    }
    throw;
  }
  HistoryEntry entry = history_entry(request, call.request_id, entry_id);
  entry.url = result.resolved_url_masked;
  entry.status = result.status;
  entry.duration_ms = result.duration_ms;
  entry.response_size = result.size_bytes;
  entry.response_headers = result.history_headers;
  entry.response_body_snippet = result.history_snippet;
  entry.response_body_truncated = result.history_snippet_truncated;
  // A body whose file is being written as it arrived is recorded from that
  // file, whose write and flush go on after the answer.
  const bool written_ahead = body_file.writes(result.history_body_view());
  try {
    record_api_history_entry(store, std::move(entry), std::move(call.input), std::move(environment_name), result,
                             written_ahead ? &body_file : nullptr);
  } catch (const AppError&) {
    // A failed recording leaves the answer as it is.
  }
  // The answer lends the body's bytes, held until it is out: the body's
  // file, if one is being written from them, goes on from them meanwhile,
  // and from a copy of what it has not taken yet after that.
  const std::shared_ptr<const std::vector<std::uint8_t>> body = body_file.hold_buffer(std::move(result.history_body));
  context.hold_until_answered(body);
  return api_send_answer(std::move(result), {reinterpret_cast<const char*>(body->data()), body->size()});
}

}  // namespace

ApiHttpState& api_http(CommandContext& context) {
  AppState& state = context.state();
  if (!state.get<ApiHttpState>()) throw internal_error("estado HTTP do cliente de API não inicializado");
  return *state.get<ApiHttpState>();
}

void register_api_http_commands(CommandTable& table) {
  table.add("api_preview_request", CommandMode::Async, preview_request);
  table.add("api_send_request", CommandMode::Async, send_request);
  table.add("api_cancel_request", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    const auto execution_id = args.get<std::string>("executionId");
    return Json(api_http(context).cancel_execution(execution_id, context.window_label()));
  });
  table.add("api_clear_cookies", CommandMode::Sync, [](CommandContext& context, const Args&) {
    api_http(context).reset_clients();
    return Json(nullptr);
  });
}

void release_window_api_executions(App& app, const std::string& window_label) {
  if (!app.state || !app.state->get<ApiHttpState>()) return;
  app.state->get<ApiHttpState>()->cancel_window(window_label);
}

}  // namespace qv
