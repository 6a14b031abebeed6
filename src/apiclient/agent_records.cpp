#include "apiclient/agent_tools.h"

#include <optional>
#include <string>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/http/prepare.h"
#include "apiclient/store.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "json/write.h"

namespace qv {
namespace {

std::optional<ApiRequest> saved_request(const AgentApiSources& sources, const Json& arguments) {
  const std::string* id = tool_text_argument(arguments, "requestId");
  if (!id || !sources.store) return std::nullopt;
  try {
    return find_api_request_by_id(snapshot_api_client_store(*sources.store).requests, *id);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// "METHOD URL" as a send would go out, with secret values masked; the saved
// URL text (variables unresolved) when the request cannot be prepared.
std::string masked_method_and_url(const AgentApiSources& sources, const ApiRequest& request,
                                  const std::optional<std::string>& environment_id) {
  ApiClientStore& store = *sources.store;
  try {
    const ApiRequestContext context =
        resolve_api_request_context(store, request.collection_id, request.folder_id, environment_id);
    const PreparedApiRequest prepared = prepare_api_request(store.credentials(), context, request, std::nullopt);
    return prepared.method + " " + prepared.resolved_url_masked;
  } catch (const std::exception&) {
    return request.method + " " + request.url;
  }
}

// The saved request as an update would leave its method and URL.
ApiRequest updated_request(ApiRequest request, const Json& arguments) {
  if (const std::string* method = tool_text_argument(arguments, "method")) request.method = *method;
  if (const std::string* url = tool_text_argument(arguments, "url")) request.url = *url;
  if (const std::string* collection = tool_text_argument(arguments, "collectionId"))
    request.collection_id = *collection;
  if (arguments.is_object() && arguments.contains("folderId"))
    request.folder_id = tool_optional_text(arguments, "folderId");
  return request;
}

Json key_value_item_schema() {
  return tool_object_schema({{"id", "string"}, {"key", "string"}, {"value", "string"}, {"enabled", "boolean"}},
                            {"id", "key"});
}

Json api_request_schema(const std::vector<std::string_view>& required, bool with_request_id) {
  Json props = Json::object();
  if (with_request_id) props["requestId"] = tool_typed("string");
  props["collectionId"] = tool_typed("string");
  props["folderId"] = Json{{"type", Json::array({"string", "null"})}};
  props["name"] = tool_typed("string");
  props["method"] = tool_typed("string");
  props["url"] = tool_typed("string");
  props["params"] = Json{{"type", "array"}, {"items", key_value_item_schema()}};
  props["headers"] = Json{{"type", "array"}, {"items", key_value_item_schema()}};
  props["body"] =
      Json{{"type", "object"},
           {"description",
            "{\"mode\":\"none\"} | {\"mode\":\"json\",\"text\":\"...\"} | {\"mode\":\"text\",\"text\":\"...\"} | "
            "{\"mode\":\"xml\",\"text\":\"...\"} | {\"mode\":\"form_url_encoded\",\"fields\":[...]}"}};
  return tool_schema_with_properties(std::move(props), required);
}

}  // namespace

AgentTools api_agent_tools(AgentApiSources sources) {
  const auto request_only = [] { return tool_object_schema({{"requestId", "string"}}, {"requestId"}); };
  AgentTools tools;
  tools.push_back(AgentTool{
      .name = "api_list_collections",
      .description = "Lista as collections, pastas, requisições salvas e ambientes do cliente de API (até 300 "
                     "requisições por chamada), sem revelar valores de variáveis secretas.",
      .schema = [] { return tool_object_schema({}, {}); },
      .run = agent_tool_body(sources, &run_api_list_collections),
  });
  tools.push_back(AgentTool{
      .name = "api_get_request",
      .description = "Lê a definição completa (método, URL, params, headers, corpo) de uma requisição salva do cliente "
                     "de API.",
      .schema = request_only,
      .run = agent_tool_body(sources, &run_api_get_request),
  });
  tools.push_back(AgentTool{
      .name = "api_create_request",
      .description = "Cria com confirmação uma nova requisição salva numa collection/pasta do cliente de API. A "
                     "autenticação sempre é herdada da collection/pasta — esta ferramenta nunca define credenciais.",
      .schema = [] { return api_request_schema({"collectionId", "name", "method", "url"}, false); },
      .run = agent_tool_body(sources, &run_api_create_request),
      .queues = agent_tool_always(),
      .approval = AgentToolApprovalRule{"name", "Permitir criar requisição salva?",
                                        "O Codex quer criar uma nova requisição no cliente de API."},
      .preview = [](const AgentToolCall& call,
                    AgentToolPreview& preview) { preview.new_content = approval_arguments_preview(call.arguments); },
  });
  tools.push_back(AgentTool{
      .name = "api_update_request",
      .description = "Edita com confirmação uma requisição salva do cliente de API; campos omitidos mantêm o valor "
                     "atual. A autenticação nunca é alterada por esta ferramenta.",
      .schema = [] { return api_request_schema({"requestId"}, true); },
      .run = agent_tool_body(sources, &run_api_update_request),
      .queues = agent_tool_always(),
      .approval = AgentToolApprovalRule{"requestId", "Permitir editar requisição salva?",
                                        "O Codex quer alterar uma requisição existente no cliente de API."},
      // The URL, the collection and the folder decide where the inherited
      // credentials are sent.
      .asks_in_full_mode_seen =
          [sources](const AgentToolCall& call, const AgentToolPreview&) {
            const auto saved = saved_request(sources, call.arguments);
            if (!saved) return true;
            const ApiRequest updated = updated_request(*saved, call.arguments);
            return updated.url != saved->url || updated.collection_id != saved->collection_id ||
                   updated.folder_id != saved->folder_id;
          },
      .preview =
          [sources](const AgentToolCall& call, AgentToolPreview& preview) {
            preview.new_content = approval_arguments_preview(call.arguments);
            if (const auto saved = saved_request(sources, call.arguments)) {
              preview.old_content = json::write_pretty(json::Codec<ApiRequest>::encode(*saved));
              // The address the edited request will reach, not only its id.
              preview.command =
                  masked_method_and_url(sources, updated_request(*saved, call.arguments), std::nullopt);
            }
          },
  });
  tools.push_back(AgentTool{
      .name = "api_delete_request",
      .description = "Exclui com confirmação uma requisição salva do cliente de API.",
      .schema = request_only,
      .run = agent_tool_body(sources, &run_api_delete_request),
      .queues = agent_tool_always(),
      .approval = AgentToolApprovalRule{"requestId", "Permitir excluir requisição salva?",
                                        "O Codex quer excluir permanentemente uma requisição do cliente "
                                        "de API."},
      .asks_in_full_mode = agent_tool_always(),
  });
  tools.push_back(AgentTool{
      .name = "api_send_request",
      .description = "Envia de verdade (com confirmação) uma requisição salva do cliente de API, usando o ambiente "
                     "ativo ou o informado. Pode afetar um sistema real.",
      .schema =
          [] {
            return tool_object_schema({{"requestId", "string"}, {"environmentId", "string"}}, {"requestId"});
          },
      .run = agent_tool_body(sources, &run_api_send_request),
      .queues = agent_tool_always(),
      .approval = AgentToolApprovalRule{"requestId", "Permitir envio real da requisição?",
                                        "O Codex quer enviar de verdade uma requisição salva do cliente "
                                        "de API - isso pode afetar um sistema "
                                        "real."},
      .asks_in_full_mode = agent_tool_always(),
      .preview =
          [sources](const AgentToolCall& call, AgentToolPreview& preview) {
            if (const auto saved = saved_request(sources, call.arguments)) {
              preview.command =
                  masked_method_and_url(sources, *saved, tool_optional_text(call.arguments, "environmentId"));
            }
          },
  });
  return tools;
}

}  // namespace qv
