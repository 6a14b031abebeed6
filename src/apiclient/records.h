// Creating, changing, copying, moving and deleting the API client's
// environments, collections, folders and requests in the store. Each
// operation validates, then (when secrets may change) opens a secret
// transaction, takes the store lock, changes the document, saves it and
// commits: a failure anywhere leaves the file, the document and the
// credential store as they were. Results are the records as stored, their
// secrets already moved out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/model.h"
#include "apiclient/store.h"

namespace qv {

// ---- environments -------------------------------------------------------------

ApiEnvironment create_api_environment(ApiClientStore& store, std::string_view name);
ApiEnvironment update_api_environment(ApiClientStore& store, std::string_view id, std::string_view name,
                                      std::vector<ApiVariable> variables);
// A copy named "<name> (cópia)" whose secrets live under its own variables.
ApiEnvironment duplicate_api_environment(ApiClientStore& store, std::string_view id);
// Clears the active environment when it is this one.
void delete_api_environment(ApiClientStore& store, std::string_view id);

// ---- collections --------------------------------------------------------------

ApiCollection create_api_collection(ApiClientStore& store, std::string_view name,
                                    std::optional<std::string> description);
ApiCollection update_api_collection(ApiClientStore& store, std::string_view id, std::string_view name,
                                    std::optional<std::string> description, AuthConfig auth,
                                    std::vector<KeyValueItem> headers, std::vector<ApiVariable> variables);
// Takes the collection's folders and requests, and all their secrets, with
// it; history entries of its requests lose their link.
void delete_api_collection(ApiClientStore& store, std::string_view id);

// ---- folders --------------------------------------------------------------------

ApiFolder create_api_folder(ApiClientStore& store, std::string_view collection_id,
                            const std::optional<std::string>& parent_id, std::string_view name);
ApiFolder update_api_folder(ApiClientStore& store, std::string_view id, std::string_view name, AuthConfig auth,
                            std::vector<KeyValueItem> headers);
// Refuses the folder itself, one of its subfolders or a folder of another
// collection as the new parent.
ApiFolder move_api_folder(ApiClientStore& store, std::string_view id, const std::optional<std::string>& parent_id);
// The folder's subfolders and requests move up to where it was.
void delete_api_folder(ApiClientStore& store, std::string_view id);

// ---- requests -------------------------------------------------------------------

void validate_api_request_input(const ApiRequestInput& input);
ApiRequest create_api_request(ApiClientStore& store, ApiRequestInput input);
ApiRequest update_api_request(ApiClientStore& store, std::string_view id, ApiRequestInput input);
ApiRequest duplicate_api_request(ApiClientStore& store, std::string_view id);
ApiRequest move_api_request(ApiClientStore& store, std::string_view id, std::string_view collection_id,
                            const std::optional<std::string>& folder_id);
// History entries of the request stay, without their link to it.
void delete_api_request(ApiClientStore& store, std::string_view id);

}  // namespace qv
