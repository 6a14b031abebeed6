// The commands that open, write to and close the API client's WebSocket
// sessions. A session answers only the window that opened it.
#include <chrono>
#include <memory>
#include <optional>

#include "apiclient/codec.h"
#include "apiclient/http/http_state.h"
#include "apiclient/http/prepare.h"
#include "apiclient/store.h"
#include "apiclient/websocket.h"
#include "commands/apiclient/apiclient_commands.h"
#include "json/decode.h"
#include "json/json.h"
#include "shell/app.h"

namespace qv {
namespace {

using Args = json::CommandArgs;

// What the handshake takes of a prepared request: its URL's parts, headers
// and Basic credentials, and the names no variable resolved.
ApiWebSocketHandshake handshake_of(PreparedApiRequest prepared) {
  ApiWebSocketHandshake out;
  const url::Url& url = prepared.url;
  out.scheme = std::string(url.scheme());
  out.host = std::string(url.hostname());
  out.port = url.port();
  out.target = std::string(url.pathname());
  if (const auto query = url.query()) out.target += "?" + std::string(*query);
  out.headers = std::move(prepared.headers);
  out.basic_auth = std::move(prepared.basic_credentials);
  out.unresolved_variables = std::move(prepared.unresolved_variables);
  return out;
}

Json open_websocket(CommandContext& context, const Args& args) {
  const auto session_id = args.get<std::string>("sessionId");
  auto input = args.get<ApiRequestInput>("input");
  const auto environment_id = args.get<std::optional<std::string>>("environmentId");
  const auto request_id = args.get<std::optional<std::string>>("requestId");
  ApiClientStore& store = api_store(context);
  ApiHttpState& http_state = api_http(context);
  const ApiRequest request = build_api_request_from_input(std::move(input), request_id);
  const ApiRequestContext request_context =
      resolve_api_request_context(store, request.collection_id, request.folder_id, environment_id);

  const std::string& window = context.window_label();
  ApiWebSocketOpenRequest open;
  open.session_id = session_id;
  open.window = window;
  open.emit = [sink = context.app().event_sink(), window](const ApiWebSocketEvent& event) {
    sink(window, kApiWebSocketEventName, json::encode(event));
  };
  open.connect_timeout = std::chrono::milliseconds(api_request_timeout_ms(request.settings));
  open.register_cancel = [&] {
    CancellationToken token;
    auto registration = std::make_shared<ApiHttpState::Registration>(
        http_state.register_execution(api_websocket_cancel_key(session_id), window, token));
    return ApiWebSocketCancelKey{token, std::move(registration)};
  };
  open.prepare = [&](const CancellationToken& token) {
    // Token requests always go through the client that checks certificates.
    const std::shared_ptr<http::Client> client = http_state.client(false);
    return handshake_of(
        prepare_api_request(store.credentials(), request_context, request, ApiNetworkAccess{*client, token}));
  };
  http_state.websockets().open(std::move(open));
  return Json(nullptr);
}

Json send_websocket_text(CommandContext& context, const Args& args) {
  const auto session_id = args.get<std::string>("sessionId");
  auto text = args.get<std::string>("text");
  api_http(context).websockets().send_text(session_id, context.window_label(), std::move(text));
  return Json(nullptr);
}

// A queue with room takes the text at once, on the calling thread: the
// message then reaches the session's thread without a task in between.
std::optional<Json> send_websocket_text_now(CommandContext& context, const Args& args) {
  const auto session_id = args.get<std::string>("sessionId");
  auto text = args.get<std::string>("text");
  if (!api_http(context).websockets().try_send_text(session_id, context.window_label(), text)) return std::nullopt;
  return Json(nullptr);
}

Json close_websocket(CommandContext& context, const Args& args) {
  const auto session_id = args.get<std::string>("sessionId");
  ApiHttpState& http_state = api_http(context);
  if (http_state.websockets().close(session_id, context.window_label())) return Json(nullptr);
  // Not live yet: an open of this window may still be under way.
  if (http_state.cancel_execution(api_websocket_cancel_key(session_id), context.window_label())) return Json(nullptr);
  throw_api_websocket_not_found();
}

}  // namespace

void register_api_websocket_commands(CommandTable& table) {
  table.add("api_open_websocket", CommandMode::Async, open_websocket);
  table.add_async("api_send_websocket_text", send_websocket_text_now, send_websocket_text);
  table.add("api_close_websocket", CommandMode::Async, close_websocket);
}

}  // namespace qv
