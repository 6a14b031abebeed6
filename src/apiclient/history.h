// The request history of the API client store: recording executions, keeping
// the history within its retention limits, and the history panel's reading
// and management. Entries live in the store document newest first; a
// recorded entry has a payload beside it, and its response body, when kept,
// is a file "<entry id>.bin" in the store's "api-history-bodies" folder.
//
// Nothing recorded carries a secret: the request snapshot is reduced before
// it is stored, and what the execution hands over (headers, body, final URL,
// cookies, error texts) arrives masked already.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/model.h"
#include "apiclient/store.h"
#include "runtime/cancellation.h"

namespace qv {

// What the history keeps of pushed entries beyond the newest ones.
inline constexpr std::size_t kHistoryPushLimit = 200;
inline constexpr std::size_t kHistoryDetailedEntries = 20;
// Body files are read in pieces of this size, the token checked before each.
inline constexpr std::size_t kHistoryBodyReadChunk = 65'536;
inline constexpr std::uint64_t kHistoryBodyReserveLimit = 52'428'800;
// What replaces a secret-looking parameter or header value in a snapshot.
inline constexpr std::string_view kHistoryMaskedValue = "••••••";

// ---- record operations shared with import and export -----------------------

// Empties the auth's secret field unless it holds a lone variable reference.
void keep_only_placeholder_secrets(AuthConfig& auth);
// Gives form rows new ids and drops the file paths of multipart and binary
// bodies, which name files on this machine.
void prepare_request_body_copy(RequestBody& body);
// Gives every row a new random id.
void renew_key_value_ids(std::vector<KeyValueItem>& rows);
void renew_key_value_ids(std::vector<MultipartField>& rows);

// The request as the history keeps it: auth secrets emptied, secret-looking
// parameter and header values masked, body copy prepared, secret variables
// emptied.
void reduce_history_request_snapshot(ApiRequestInput& snapshot);

// ---- recording and retention -------------------------------------------------

// Records an execution that got a response: the reduced snapshot and the
// response's facts as the entry's payload, the body as its file when bodies
// are kept; then prunes and saves. Returns the entry as stored.
HistoryEntry record_api_history_entry(ApiClientStore& store, HistoryEntry entry, ApiRequestInput request_snapshot,
                                      std::optional<std::string> environment_name, const ApiSendResult& result);

// Adds an entry without payload (a failed execution), newest first. Only the
// newest entries keep headers and snippets, and the list is cut to the push
// limit; the cut spares favourites and takes the dropped entries' payloads
// and body files with them.
HistoryEntry push_api_history_entry(ApiClientStore& store, HistoryEntry entry);

// Applies the retention limits: age, then bodies, then entries. Favourites
// are exempt from every rule. Never fails; a file that cannot be deleted is
// left.
void prune_api_history(ApiClientStore& store, ApiClientData& data);

// Takes the payload's body away: its file (when its handle is valid), its
// handle, checksum and size.
void delete_history_body(const std::filesystem::path& bodies_dir, HistoryPayload& payload);

// ---- reading and management --------------------------------------------------

std::vector<HistoryListItem> list_api_history(ApiClientStore& store);

// The entry with its stored response rebuilt as a send result. A cancelled
// token ends the body file's read.
ApiHistoryEntryDetail load_api_history_response(ApiClientStore& store, std::string_view id,
                                                const CancellationToken& token);

// The open of `api_get_history_entry`, registered under `load_id` while it
// runs so that it can be cancelled.
ApiHistoryEntryDetail open_api_history_entry(ApiClientStore& store, std::string_view id, const std::string& load_id);

void set_api_history_favorite(ApiClientStore& store, std::string_view id, bool favorite);
void delete_api_history_entry(ApiClientStore& store, std::string_view id);
void clear_api_history(ApiClientStore& store);
ApiClientSnapshot set_api_history_retention(ApiClientStore& store, const HistoryRetention& retention);
void set_api_save_response_bodies(ApiClientStore& store, bool enabled);
void delete_old_api_history_bodies(ApiClientStore& store);

// The reason phrase shown for a stored status; empty for the unlisted ones.
std::string_view http_reason_phrase(std::uint16_t status);

}  // namespace qv
