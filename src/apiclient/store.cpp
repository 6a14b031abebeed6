#include "apiclient/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "apiclient/codec.h"
#include "apiclient/data.h"
#include "apiclient/secrets.h"
#include "credentials/secrets.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "storage/json_store.h"
#include "text/time_text.h"
#include "text/unicode.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Moves every plain secret of the document into the credential store, in the
// order collections, folders, requests, environments. True when any moved.
bool move_plain_secrets(SecretTransaction& secrets, ApiClientData& data) {
  bool moved = false;
  const auto auth = [&](std::string_view owner_id, AuthConfig& config) {
    if (!auth_has_plain_secret(config)) return;
    config = extract_auth_secret(secrets, owner_id, config);
    moved = true;
  };
  const auto variables = [&](std::vector<ApiVariable>& list) {
    for (ApiVariable& variable : list) {
      if (!variable.secret || variable.value.empty()) continue;
      variable = extract_variable_secret(secrets, variable);
      moved = true;
    }
  };
  for (ApiCollection& collection : data.collections) {
    auth(collection.id, collection.auth);
    variables(collection.variables);
  }
  for (ApiFolder& folder : data.folders) auth(folder.id, folder.auth);
  for (ApiRequest& request : data.requests) {
    auth(request.id, request.auth);
    variables(request.local_variables);
  }
  for (ApiEnvironment& environment : data.environments) variables(environment.variables);
  return moved;
}

// Body files are named by payloads only; anything else in the folder (a body
// whose payload is gone, a ".tmp" of a write that never finished) is an
// orphan that nothing would ever delete.
void remove_orphan_body_files(const fs::path& bodies_dir, const ApiClientData& data) {
  std::set<std::string, std::less<>> named;
  for (const auto& [id, payload] : data.history_payloads) {
    if (payload.body_handle) named.insert(*payload.body_handle);
  }
  std::error_code ec;
  fs::directory_iterator it(bodies_dir, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    std::error_code kind_ec;
    if (!entry.is_regular_file(kind_ec) && !entry.is_symlink(kind_ec)) continue;
    if (named.contains(entry.path().filename().string())) continue;
    std::error_code remove_ec;
    fs::remove(entry.path(), remove_ec);
  }
}

// The file a load moved secrets out of held them in the clear, and the save
// kept it as the backup copy: the backup takes the new form too. Should even
// that fail, the copy is removed rather than left holding the secrets.
void scrub_backup(const fs::path& path, std::string_view text) {
  const fs::path backup = path_with_suffix(path, ".bak");
  try {
    write_file_atomically(backup, text, false);
  } catch (const AppError&) {
    std::error_code ec;
    fs::remove(backup, ec);
  }
}

}  // namespace

CancellationToken HistoryLoadRegistry::register_load(const std::string& load_id) {
  if (text::trim_white_space(load_id).empty()) {
    throw validation_error("O identificador do carregamento histórico é obrigatório.");
  }
  return loads_.with([&](std::map<std::string, CancellationToken>& loads) {
    if (loads.contains(load_id)) throw validation_error("Este carregamento histórico já está em andamento.");
    return loads.emplace(load_id, CancellationToken()).first->second;
  });
}

void HistoryLoadRegistry::finish_load(const std::string& load_id) {
  loads_.with([&](std::map<std::string, CancellationToken>& loads) { loads.erase(load_id); });
}

bool HistoryLoadRegistry::cancel_load(const std::string& load_id) {
  return loads_.with([&](std::map<std::string, CancellationToken>& loads) {
    const auto found = loads.find(load_id);
    if (found == loads.end()) return false;
    found->second.cancel();
    return true;
  });
}

ApiClientStore::ApiClientStore(fs::path path, ApiClientData data, std::shared_ptr<CredentialStore> credentials)
    : path_(std::move(path)),
      credentials_(std::move(credentials)),
      data_(std::string(kApiStoreLockPoisoned), std::move(data)) {}

fs::path ApiClientStore::history_bodies_dir() const {
  const fs::path parent = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  return parent / kApiHistoryBodiesFolder;
}

bool is_valid_history_body_handle(std::string_view handle) {
  return handle.size() >= 4 && handle.find('/') == std::string_view::npos &&
         handle.find('\\') == std::string_view::npos && handle.find("..") == std::string_view::npos &&
         handle.ends_with(".bin");
}

std::string api_timestamp() { return text::rfc3339_auto(text::now_utc()); }

std::shared_ptr<ApiClientStore> load_api_client_store(const fs::path& data_dir,
                                                      std::shared_ptr<CredentialStore> credentials) {
  ensure_data_folder(data_dir);
  fs::path path = data_dir / kApiClientFile;
  ApiClientData data = load_json_store<ApiClientData>(path, default_api_client_data());

  SecretTransaction transaction(*credentials);
  bool changed = false;
  if (data.schema_version == 0) {
    data.schema_version = kApiClientSchemaVersion;
    changed = true;
  } else if (data.schema_version != kApiClientSchemaVersion) {
    throw validation_error(fmt::format("O arquivo do cliente de API usa schemaVersion {}, mas esta versão suporta até {}.",
                                       data.schema_version, kApiClientSchemaVersion));
  }
  if (data.history_retention.save_response_bodies != data.save_response_bodies) {
    data.history_retention.save_response_bodies = data.save_response_bodies;
    changed = true;
  }
  for (auto& [id, payload] : data.history_payloads) {
    if (!payload.body_handle || is_valid_history_body_handle(*payload.body_handle)) continue;
    payload.body_handle.reset();
    payload.body_sha256.reset();
    payload.body_size = 0;
    changed = true;
  }
  const bool secrets_moved = move_plain_secrets(transaction, data);
  changed = changed || secrets_moved;

  std::vector<std::string> referenced = referenced_secret_accounts(data);
  for (const std::string& account : data.known_secret_accounts) {
    if (std::binary_search(referenced.begin(), referenced.end(), account)) continue;
    transaction.remove(account);
    changed = true;
  }
  if (data.known_secret_accounts != referenced) {
    data.known_secret_accounts = std::move(referenced);
    changed = true;
  }

  if (changed) {
    const std::string text = store_text(data);
    write_file_atomically(path, text, true);
    if (secrets_moved) scrub_backup(path, text);
  }
  transaction.commit();

  auto store = std::make_shared<ApiClientStore>(std::move(path), std::move(data), std::move(credentials));
  store->with([&](const ApiClientData& loaded) { remove_orphan_body_files(store->history_bodies_dir(), loaded); });
  return store;
}

void save_api_client_store(ApiClientStore& store, ApiClientData& data) {
  ApiClientData copy = clone_api_client_data(data);
  copy.schema_version = kApiClientSchemaVersion;
  copy.known_secret_accounts = referenced_secret_accounts(copy);
  try {
    save_json_store(store.path(), copy);
  } catch (const AppError&) {
    // Memory goes back to what the file holds, so the failed operation's
    // change does not linger unsaved; when even that read fails, it stays.
    try {
      data = load_json_store<ApiClientData>(store.path(), default_api_client_data());
    } catch (const AppError&) {
    }
    throw;
  }
  data.schema_version = kApiClientSchemaVersion;
  data.known_secret_accounts = std::move(copy.known_secret_accounts);
}

ApiClientSnapshot snapshot_api_client_store(ApiClientStore& store) {
  return store.with([](const ApiClientData& data) {
    ApiClientSnapshot snapshot;
    for (const auto& [id, payload] : data.history_payloads) snapshot.history_disk_bytes += payload.body_size;
    snapshot.collections = data.collections;
    snapshot.folders = data.folders;
    snapshot.requests = data.requests;
    snapshot.environments = data.environments;
    snapshot.active_environment_id = data.active_environment_id;
    snapshot.history_retention = data.history_retention;
    snapshot.save_response_bodies = data.save_response_bodies;
    return snapshot;
  });
}

ApiRequestContext resolve_api_request_context(ApiClientStore& store, std::string_view collection_id,
                                              const std::optional<std::string>& folder_id,
                                              const std::optional<std::string>& environment_id) {
  return store.with([&](const ApiClientData& data) {
    ApiRequestContext context;
    const auto collection = std::find_if(data.collections.begin(), data.collections.end(),
                                         [&](const ApiCollection& c) { return c.id == collection_id; });
    if (collection == data.collections.end()) throw not_found_error("collection");
    context.collection = *collection;

    // A parent cycle can only come from a file edited by hand; a chain longer
    // than the folder list has one, and is reported like a missing folder.
    std::optional<std::string> next = folder_id;
    while (next) {
      const auto folder = std::find_if(data.folders.begin(), data.folders.end(),
                                       [&](const ApiFolder& f) { return f.id == *next; });
      if (folder == data.folders.end() || context.folders.size() == data.folders.size()) {
        throw not_found_error("pasta");
      }
      context.folders.push_back(*folder);
      next = folder->parent_id;
    }
    std::reverse(context.folders.begin(), context.folders.end());

    const std::optional<std::string>& chosen = environment_id ? environment_id : data.active_environment_id;
    if (chosen) {
      const auto environment = std::find_if(data.environments.begin(), data.environments.end(),
                                            [&](const ApiEnvironment& e) { return e.id == *chosen; });
      if (environment != data.environments.end()) context.environment = *environment;
    }
    return context;
  });
}

void set_active_api_environment(ApiClientStore& store, const std::optional<std::string>& id) {
  store.with([&](ApiClientData& data) {
    if (id && std::none_of(data.environments.begin(), data.environments.end(),
                           [&](const ApiEnvironment& e) { return e.id == *id; })) {
      throw not_found_error("ambiente");
    }
    data.active_environment_id = id;
    save_api_client_store(store, data);
  });
}

}  // namespace qv
