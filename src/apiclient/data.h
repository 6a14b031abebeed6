// The API client's store document and the operations on its records that
// every user of the model shares: reading and writing "api_client.json",
// copying the document, merging header lists and building history list items.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/model.h"

namespace qv {

// The document of a store that has no file yet: schemaVersion 1, nothing else.
ApiClientData default_api_client_data();

// Reads the whole content of "api_client.json". Throws json::Error with the
// reader's message and the line and column where reading stopped; nothing of
// a refused document survives.
ApiClientData deserialize_api_client_data(std::string_view text);

// The file's form: indented two spaces a level, every key written.
std::string serialize_api_client_data(const ApiClientData& data);

// A copy that shares nothing with `data`.
ApiClientData clone_api_client_data(const ApiClientData& data);

// Merges `rows` into `target`, in order: a disabled row or one whose name is
// blank (empty or only White_Space) is skipped; a row whose name equals that
// of a target row byte for byte once A-Z are taken as a-z replaces that row
// in its place; any other row is appended. So a nearer level's header
// overrides a farther one's and the list keeps the order names first came in.
void merge_name_value_pairs(const std::vector<KeyValueItem>& rows, std::vector<KeyValueItem>& target);

// The entry as the history list shows it, with what the payload filed under
// its exact id says, or fixed values when none is.
HistoryListItem build_history_list_item(const HistoryEntry& entry,
                                        const std::map<std::string, HistoryPayload>& payloads);

}  // namespace qv
