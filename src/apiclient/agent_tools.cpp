#include "apiclient/agent_tools.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/sorted_json.h"
#include "apiclient/codec.h"
#include "apiclient/history.h"
#include "apiclient/http/execute.h"
#include "apiclient/http/http_state.h"
#include "apiclient/records.h"
#include "apiclient/store.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/write.h"
#include "json/decode.h"
#include "json/error.h"
#include "json/json.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace qv {
namespace {

constexpr std::array<std::string_view, 5> kAgentBodyModes{"none", "json", "text", "xml", "form_url_encoded"};

ApiClientStore& store_of(const AgentApiSources& sources) {
  if (!sources.store) throw internal_error("cliente de API indisponível para o Codex");
  return *sources.store;
}

const Json* member(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  const auto found = arguments.find(std::string(name));
  return found == arguments.end() ? nullptr : &*found;
}

ApiRequest require_request(ApiClientStore& store, std::string_view id) {
  std::optional<ApiRequest> found = find_api_request_by_id(snapshot_api_client_store(store).requests, id);
  if (!found) throw not_found_error("requisição");
  return std::move(*found);
}

std::vector<KeyValueItem> key_value_list(const Json& value) {
  try {
    return json::decode_value<std::vector<KeyValueItem>>(value);
  } catch (const json::Error& failure) {
    throw validation_error("Lista de parâmetros/headers inválida: " + std::string(failure.what()));
  }
}

// The body in one of the five modes the agent may use. The others are
// refused: a binary body names a local file the client would upload, and
// multipart fields may do the same.
RequestBody agent_request_body(const Json& value) {
  const auto refuse = [](std::string_view reason) {
    return validation_error("Corpo da requisição inválido: " + std::string(reason));
  };
  const auto unknown_mode = [&](std::string_view mode) {
    return refuse("unknown variant `" + std::string(mode) + "`, expected " + json::one_of(kAgentBodyModes));
  };
  if (value.is_object()) {
    const auto mode = value.find("mode");
    if (mode != value.end() && mode->is_string()) {
      const std::string text = mode->get<std::string>();
      if (std::find(kAgentBodyModes.begin(), kAgentBodyModes.end(), text) == kAgentBodyModes.end()) {
        throw unknown_mode(text);
      }
    }
  }
  RequestBody body;
  try {
    body = json::decode_value<RequestBody>(value);
  } catch (const json::Error& failure) {
    throw refuse(failure.what());
  }
  // Whatever form the value took, only the five modes pass.
  if (std::holds_alternative<RequestBody::Graphql>(body.value) ||
      std::holds_alternative<RequestBody::MultipartForm>(body.value) ||
      std::holds_alternative<RequestBody::Binary>(body.value)) {
    throw unknown_mode(json::encode(body).value("mode", std::string()));
  }
  return body;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json pairs_json(const std::vector<NameValuePair>& pairs) {
  Json out = Json::array();
  for (const auto& [name, value] : pairs) out.push_back(Json::array({name, value}));
  return out;
}

HistoryEntry history_entry(const ApiRequest& request, std::string_view request_id) {
  HistoryEntry entry;
  entry.id = text::new_uuid_v4();
  entry.request_id = std::string(request_id);
  entry.name = text::trim_white_space(request.name).empty() ? "Sem título" : request.name;
  entry.method = request.method;
  entry.executed_at = api_timestamp();
  return entry;
}

void push_quietly(ApiClientStore& store, HistoryEntry entry) {
  try {
    push_api_history_entry(store, std::move(entry));
  } catch (const AppError&) {
    // The tool's answer is the send's outcome whatever became of its entry.
  }
}

}  // namespace

ApiRequestInput parse_api_request_arguments(const Json& arguments, const std::optional<ApiRequest>& existing) {
  ApiRequestInput input;
  if (existing) {
    input = static_cast<const ApiRequestInput&>(*existing);
  } else {
    input.order = now_ms();
  }
  // A required text on create; on update a text replaces, anything else keeps.
  const auto text_field = [&](std::string_view name, std::string& target) {
    if (!existing) {
      target = require_tool_string_argument(arguments, name);
    } else if (const Json* value = member(arguments, name); value && value->is_string()) {
      target = value->get<std::string>();
    }
  };
  text_field("collectionId", input.collection_id);
  if (const Json* folder = member(arguments, "folderId")) {
    input.folder_id = folder->is_string() ? std::optional<std::string>(folder->get<std::string>()) : std::nullopt;
  } else if (!existing) {
    input.folder_id.reset();
  }
  text_field("name", input.name);
  text_field("method", input.method);
  text_field("url", input.url);
  if (const Json* params = member(arguments, "params")) input.params = key_value_list(*params);
  if (const Json* headers = member(arguments, "headers")) input.headers = key_value_list(*headers);
  if (const Json* body = member(arguments, "body")) input.body = agent_request_body(*body);
  return input;
}

Json run_api_list_collections(const AgentApiSources& sources, const AgentToolCall& call) {
  const ApiClientSnapshot snapshot = snapshot_api_client_store(store_of(sources));
  const auto array_of = [](const auto& records) {
    Json out = Json::array();
    for (const auto& record : records) out.push_back(json::encode(record));
    return out;
  };
  Json requests = Json::array();
  const std::size_t total = snapshot.requests.size();
  for (std::size_t i = 0; i < total && i < kToolListCap; ++i) requests.push_back(json::encode(snapshot.requests[i]));
  Json out = Json::object();
  out["activeEnvironmentId"] = snapshot.active_environment_id ? Json(*snapshot.active_environment_id) : Json(nullptr);
  out["collections"] = array_of(snapshot.collections);
  out["environments"] = array_of(snapshot.environments);
  out["folders"] = array_of(snapshot.folders);
  out["requests"] = std::move(requests);
  if (total > kToolListCap) {
    out["requestsTotal"] = total;
    out["requestsTruncated"] = true;
  }
  return out;
}

Json run_api_get_request(const AgentApiSources& sources, const AgentToolCall& call) {
  const std::string request_id = require_tool_string_argument(call.arguments, "requestId");
  return json::encode(require_request(store_of(sources), request_id));
}

Json run_api_create_request(const AgentApiSources& sources, const AgentToolCall& call) {
  ApiRequestInput input = parse_api_request_arguments(call.arguments, std::nullopt);
  return json::encode(create_api_request(store_of(sources), std::move(input)));
}

Json run_api_update_request(const AgentApiSources& sources, const AgentToolCall& call) {
  const std::string request_id = require_tool_string_argument(call.arguments, "requestId");
  ApiClientStore& store = store_of(sources);
  const ApiRequest current = require_request(store, request_id);
  ApiRequestInput input = parse_api_request_arguments(call.arguments, current);
  return json::encode(update_api_request(store, request_id, std::move(input)));
}

Json run_api_delete_request(const AgentApiSources& sources, const AgentToolCall& call) {
  const std::string request_id = require_tool_string_argument(call.arguments, "requestId");
  delete_api_request(store_of(sources), request_id);
  Json out = Json::object();
  out["deleted"] = request_id;
  return out;
}

Json run_api_send_request(const AgentApiSources& sources, const AgentToolCall& call) {
  const std::string request_id = require_tool_string_argument(call.arguments, "requestId");
  std::optional<std::string> environment_id;
  if (const Json* environment = member(call.arguments, "environmentId"); environment && environment->is_string()) {
    environment_id = environment->get<std::string>();
  }
  ApiClientStore& store = store_of(sources);
  if (!sources.http_state) throw internal_error("estado HTTP do cliente de API indisponível para o Codex");
  ApiHttpState& http_state = *sources.http_state;
  const ApiRequest request = require_request(store, request_id);
  const ApiRequestContext context =
      resolve_api_request_context(store, request.collection_id, request.folder_id, environment_id);

  const std::string execution_id = text::new_uuid_v4();
  ApiSendResult result;
  try {
    // A dropped call cancels the execution at its current wait.
    result = execute_api_request(store.credentials(), http_state, execution_id, call.owner_label, context, request,
                                 &call.cancel);
  } catch (const AppError& error) {
    if (error.kind == AppErrorKind::Canceled) throw;
    HistoryEntry entry = history_entry(request, request_id);
    entry.error = error.message;
    push_quietly(store, std::move(entry));
    throw;
  }

  // Only masked values reach the history and the answer.
  HistoryEntry entry = history_entry(request, request_id);
  entry.url = result.final_url;
  entry.status = result.status;
  entry.duration_ms = result.duration_ms;
  entry.response_size = result.size_bytes;
  if (snapshot_api_client_store(store).save_response_bodies) {
    entry.response_headers = result.history_headers;
    entry.response_body_snippet = result.history_snippet;
    entry.response_body_truncated = result.history_snippet_truncated;
  }
  push_quietly(store, std::move(entry));

  Json out = Json::object();
  out["durationMs"] = result.duration_ms;
  out["finalUrlMasked"] = result.final_url;
  out["requestHeadersMasked"] = pairs_json(result.resolved_headers_masked);
  out["responseBodySnippetMasked"] = result.history_snippet ? Json(*result.history_snippet) : Json(nullptr);
  out["responseBodyTruncated"] = result.history_snippet_truncated;
  out["responseHeadersMasked"] = pairs_json(result.headers);
  out["sizeBytes"] = result.size_bytes;
  out["status"] = result.status;
  out["statusText"] = result.status_text;
  Json unresolved = Json::array();
  for (const std::string& name : result.unresolved_variables) unresolved.push_back(name);
  out["unresolvedVariables"] = std::move(unresolved);
  return out;
}

std::optional<ApiRequest> find_api_request_by_id(const std::vector<ApiRequest>& requests, std::string_view id) {
  for (const ApiRequest& request : requests) {
    if (request.id == id) return request;
  }
  return std::nullopt;
}

std::optional<std::string> approval_arguments_preview(const Json& arguments) {
  Json copy = arguments;
  if (copy.is_object()) copy.erase("requestId");
  try {
    return json::write_pretty(sorted_json_members(copy));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace qv
