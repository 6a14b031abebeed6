// The agent's tools on the API client's saved requests: list and read the
// store, create, update and delete a request, and send one for real with its
// run recorded in the history. They never read or set credentials.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/agent_tool.h"
#include "apiclient/model.h"

namespace qv {

class ApiClientStore;
class ApiHttpState;

struct AgentApiSources {
  std::shared_ptr<ApiClientStore> store;
  std::shared_ptr<ApiHttpState> http_state;
};

AgentTools api_agent_tools(AgentApiSources sources);

// The request fields of a create (nothing existing) or an update (over the
// existing request): collectionId, folderId, name, method, url, params,
// headers, body, in that order; the rest comes from the existing request or
// the defaults (inherited auth, default settings, no variables, order now).
// Only the bodies of the catalogue's schema are taken: none, json, text, xml,
// form_url_encoded. Throws AppError.
ApiRequestInput parse_api_request_arguments(const Json& arguments, const std::optional<ApiRequest>& existing);

std::optional<ApiRequest> find_api_request_by_id(const std::vector<ApiRequest>& requests, std::string_view id);
// The arguments without "requestId", pretty-printed with sorted members.
std::optional<std::string> approval_arguments_preview(const Json& arguments);

Json run_api_list_collections(const AgentApiSources& sources, const AgentToolCall& call);
Json run_api_get_request(const AgentApiSources& sources, const AgentToolCall& call);
Json run_api_create_request(const AgentApiSources& sources, const AgentToolCall& call);
Json run_api_update_request(const AgentApiSources& sources, const AgentToolCall& call);
Json run_api_delete_request(const AgentApiSources& sources, const AgentToolCall& call);
Json run_api_send_request(const AgentApiSources& sources, const AgentToolCall& call);

}  // namespace qv
