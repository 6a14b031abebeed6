#include "backup/export.h"

#include "apiclient/secrets.h"
#include "apiclient/store.h"
#include "backup/crypto.h"
#include "backup/records.h"
#include "credentials/secrets.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "storage/json_store.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::size_t kMinBackupPasswordChars = 8;

std::vector<BackupSecret> collect_profile_secrets(CredentialStore& credentials, const std::vector<std::string>& ids) {
  std::vector<BackupSecret> out;
  for (const std::string& id : ids) {
    for (const ProfileSecretKind kind : kProfileSecretKinds) {
      std::optional<SecretString> value = get_profile_secret(credentials, id, kind);
      if (value) out.push_back({id, std::string(profile_secret_kind_text(kind)), std::move(*value)});
    }
  }
  return out;
}

std::vector<BackupSecret> collect_api_secrets(CredentialStore& credentials, ApiClientStore& api_store) {
  std::vector<ApiSecretItem> items;
  // The store's lock is held across the credential reads, so the walk sees
  // one state of the records.
  api_store.with([&](const ApiClientData& data) {
    for (const ApiCollection& collection : data.collections) {
      read_api_auth_secret(credentials, items, collection.id, collection.auth);
      read_api_variable_secret(credentials, items, collection.variables);
    }
    for (const ApiFolder& folder : data.folders) read_api_auth_secret(credentials, items, folder.id, folder.auth);
    for (const ApiRequest& request : data.requests) {
      read_api_auth_secret(credentials, items, request.id, request.auth);
      read_api_variable_secret(credentials, items, request.local_variables);
    }
    for (const ApiEnvironment& environment : data.environments) {
      read_api_variable_secret(credentials, items, environment.variables);
    }
  });
  std::vector<BackupSecret> out;
  out.reserve(items.size());
  for (ApiSecretItem& item : items)
    out.push_back({std::move(item.source_id), std::move(item.kind), std::move(item.value)});
  return out;
}

}  // namespace

void export_encrypted_backup(CredentialStore& credentials, ApiClientStore& api_store, const std::filesystem::path& path,
                             std::string_view settings_json, SecretString password, BackupKeyArea* key_area) {
  if (text::scalar_count(password.view()) < kMinBackupPasswordChars) {
    password.wipe();
    throw validation_error("A senha do backup precisa ter pelo menos 8 caracteres.");
  }
  const Json settings = validate_settings_backup(settings_json);
  PortablePayload payload;
  payload.settings_json = std::string(settings_json);
  payload.profile_secrets = collect_profile_secrets(credentials, backup_profile_ids(settings));
  // The API client's file is brought up to date with its history's journal
  // first, so that the data folder as it stands beside the backup is whole.
  // The backup's content does not depend on it: should the store file not
  // be writable now, the journal keeps those changes and the export goes on.
  try {
    fold_api_history_journal(api_store, true);
  } catch (const AppError&) {
  }
  payload.api_secrets = collect_api_secrets(credentials, api_store);
  std::string text = write_portable_payload(payload);
  payload = PortablePayload{};
  const EncryptedEnvelope envelope = encrypt_backup(std::move(text), std::move(password), key_area);
  // Private whatever a file it replaces allowed: the password may be short.
  write_file_atomically(path, write_encrypted_envelope(envelope), true, true);
}

}  // namespace qv
