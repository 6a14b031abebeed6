// The API client store: "api_client.json" in the data folder, loaded once at
// start-up and held in memory behind one lock. Every operation finds, changes
// and saves under that lock, so the file always reflects a completed
// operation. Secrets never stay in the document (apiclient/secrets.h); the
// history's response bodies live in files of their own in the folder
// "api-history-bodies" beside it (apiclient/history.h).
//
// An operation that changes secrets opens a SecretTransaction before it takes
// the lock, passes it to what writes secrets and commits it after its save;
// any failure rolls the credential store back, and a failed save also reads
// the file back into memory. A refusal (AppError) raised under the lock leaves the
// lock usable; a lock found poisoned throws LockPoisoned
// "lock do cliente de API envenenado".
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/model.h"
#include "credentials/credential_store.h"
#include "runtime/cancellation.h"
#include "runtime/sync.h"

namespace qv {

inline constexpr std::string_view kApiClientFile = "api_client.json";
inline constexpr std::string_view kApiHistoryBodiesFolder = "api-history-bodies";
inline constexpr std::string_view kApiStoreLockPoisoned = "lock do cliente de API envenenado";
inline constexpr std::string_view kHistoryLoadsLockPoisoned = "lock de carregamentos históricos envenenado";
inline constexpr std::uint32_t kApiClientSchemaVersion = 1;

// The opens of history entries running now, by the load id the UI chose.
class HistoryLoadRegistry {
 public:
  // A fresh token under `load_id`; refuses a blank id and one already running.
  CancellationToken register_load(const std::string& load_id);
  void finish_load(const std::string& load_id);
  // Cancels the open under `load_id`; false when none runs.
  bool cancel_load(const std::string& load_id);

 private:
  Guarded<std::map<std::string, CancellationToken>> loads_{std::string(kHistoryLoadsLockPoisoned)};
};

class ApiClientStore {
 public:
  ApiClientStore(std::filesystem::path path, ApiClientData data, std::shared_ptr<CredentialStore> credentials);

  const std::filesystem::path& path() const { return path_; }
  // The folder of the history's body files, beside the store file.
  std::filesystem::path history_bodies_dir() const;
  CredentialStore& credentials() const { return *credentials_; }
  HistoryLoadRegistry& history_loads() { return history_loads_; }

  // Runs body(data) under the store lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& body) {
    return data_.with(std::forward<F>(body));
  }

 private:
  const std::filesystem::path path_;
  const std::shared_ptr<CredentialStore> credentials_;
  Guarded<ApiClientData> data_;
  HistoryLoadRegistry history_loads_;
};

// Reads the store in `data_dir` (created when missing): upgrades an old
// schema, moves plain secrets into the credential store, deletes the
// accounts the file no longer refers to and rewrites the file when any of
// that changed it. Body files that no payload names are removed. Throws
// AppError; then the credential store is as it was and the file untouched.
std::shared_ptr<ApiClientStore> load_api_client_store(const std::filesystem::path& data_dir,
                                                      std::shared_ptr<CredentialStore> credentials);

// Writes `data` (the store's, lock held) whole. On failure the file is read
// back into `data` when it can be, and the write's error is thrown.
void save_api_client_store(ApiClientStore& store, ApiClientData& data);

// Not empty, no "/", no "\", no "..", at least 4 bytes, ending ".bin".
bool is_valid_history_body_handle(std::string_view handle);

// ---- read side and the active environment ---------------------------------

ApiClientSnapshot snapshot_api_client_store(ApiClientStore& store);

struct ApiRequestContext {
  ApiCollection collection;
  // The request's folder and those above it, the top-level one first.
  std::vector<ApiFolder> folders;
  std::optional<ApiEnvironment> environment;
};

// Copies of the collection, the folder chain of `folder_id` and the
// environment that applies: `environment_id` when given, else the active one.
ApiRequestContext resolve_api_request_context(ApiClientStore& store, std::string_view collection_id,
                                              const std::optional<std::string>& folder_id,
                                              const std::optional<std::string>& environment_id);

void set_active_api_environment(ApiClientStore& store, const std::optional<std::string>& id);

// The current time as the store writes it.
std::string api_timestamp();

}  // namespace qv
