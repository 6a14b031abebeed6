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

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/body_observer.h"
#include "apiclient/model.h"
#include "apiclient/store.h"
#include "errors/app_error.h"
#include "runtime/cancellation.h"
#include "runtime/named_thread.h"
#include "runtime/unique_fd.h"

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
// parameter and header values masked (in its URL too, with its user-info
// password), body copy prepared, secret variables emptied.
void reduce_history_request_snapshot(ApiRequestInput& snapshot);

// The URLs the history keeps, their user-info passwords and secret-looking
// query values masked (mask_url_secrets): an entry's and a payload's final
// URL show the mask of every masked view, the request snapshot's URL the
// snapshot's own. True when anything changed.
bool mask_history_urls(HistoryEntry& entry);
bool mask_history_urls(HistoryPayload& payload);
// Every entry and payload of the document.
bool mask_history_urls(ApiClientData& data);

// ---- recording and retention -------------------------------------------------

// A response body written to the file of its history entry from the
// buffer that receives it (the execution's body observer): its digest is
// taken while it arrives, the file is written once it is whole. The
// recording waits for the digest alone: the file is written while the
// answer goes out, from the buffer as long as it is held (hold_buffer), then
// from a copy of what was not written yet. The file has its handle's name
// once it is whole and is flushed after that, so a crash may cost the body
// (a missing file, or after a power loss one that fails its digest check),
// never its entry.
// Bodies that travel in journal records, bodies of a store that keeps none
// and bodies of no declared length are left to the recording.
class HistoryBodyWriter final : public ApiBodyObserver {
 public:
  struct Digest {
    std::string sha256;
    std::uint64_t size = 0;
  };

  HistoryBodyWriter(ApiClientStore& store, std::string entry_id);
  // Lets go of the buffer; the write of a body a recording took goes on in
  // the store's body flushes, any other is stopped and its file removed.
  ~HistoryBodyWriter() override;
  HistoryBodyWriter(const HistoryBodyWriter&) = delete;
  HistoryBodyWriter& operator=(const HistoryBodyWriter&) = delete;

  void begin(const char* buffer, std::size_t expected) override;
  void arrived(std::size_t size) override;
  void ended(std::size_t size) override;
  void abandon() override;

  // Whether the file is written from exactly `body`, the buffer watched.
  bool writes(std::string_view body);
  // Returns once every byte is in the file (under its working name).
  void wait_written();
  // Waits until the digest of every byte is taken; the write goes on.
  // Throws the AppError of a write that failed before that.
  Digest digest();
  // A recording holds the body under its handle: the file takes that name
  // once whole.
  void taken();
  // The buffer may change or go from now on: what the write has not taken
  // yet is copied first.
  void release_buffer();
  // Takes the bytes of the watched buffer over (moved, so they stay where
  // they are): the write goes on reading them while the holder lives, and
  // what it has not taken yet is copied when the holder goes. Bytes of
  // another buffer are only held.
  std::shared_ptr<const std::vector<std::uint8_t>> hold_buffer(std::vector<std::uint8_t> bytes);

 private:
  struct State;

  // The thread that writes the body to `temp` and names it `target`.
  void start(const std::filesystem::path& temp, const std::filesystem::path& target, const std::string& handle);

  ApiClientStore& store_;
  const std::filesystem::path bodies_dir_;
  const std::string entry_id_;
  const bool keep_bodies_;
  std::shared_ptr<State> state_;
  NamedThread thread_;
};

// Records an execution that got a response: the reduced snapshot and the
// response's facts as the entry's payload, the body as its file when bodies
// are kept; then prunes and saves. Returns the entry as stored once its
// record is written (the group commit flushes it). With `written_ahead`
// (whose writes() held for the result's body) the body's file is the one
// written while it arrived, and `result.history_body` is not read.
HistoryEntry record_api_history_entry(ApiClientStore& store, HistoryEntry entry, ApiRequestInput request_snapshot,
                                      std::optional<std::string> environment_name, const ApiSendResult& result,
                                      HistoryBodyWriter* written_ahead = nullptr);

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
