// The agent's tools on the API client's saved requests: list and read the
// store, create, update and delete a request, and send one for real with its
// run recorded in the history. They never read or set credentials.
#pragma once

#include <optional>

#include "apiclient/model.h"
#include "codex/tools/executor.h"

namespace qv {

// The request fields of a create (nothing existing) or an update (over the
// existing request): collectionId, folderId, name, method, url, params,
// headers, body, in that order; the rest comes from the existing request or
// the defaults (inherited auth, default settings, no variables, order now).
// Only the bodies of the catalogue's schema are taken: none, json, text, xml,
// form_url_encoded. Throws AppError.
ApiRequestInput parse_api_request_arguments(const Json& arguments, const std::optional<ApiRequest>& existing);

Json run_api_list_collections(const CodexToolCall& call);
Json run_api_get_request(const CodexToolCall& call);
Json run_api_create_request(const CodexToolCall& call);
Json run_api_update_request(const CodexToolCall& call);
Json run_api_delete_request(const CodexToolCall& call);
Json run_api_send_request(const CodexToolCall& call);

}  // namespace qv
