#pragma once

#include <filesystem>
#include <string_view>

#include "credentials/secret_string.h"

namespace qv {

class ApiClientStore;
class BackupKeyArea;
class CredentialStore;

// Writes the encrypted backup of `settings_json` with every stored secret of
// the profiles it names and of the API client, protected by `password`
// (wiped), as a file private to its owner. Every check and every read comes
// before the file is touched. The key is derived in `key_area` when one is
// given. Throws AppError.
void export_encrypted_backup(CredentialStore& credentials, ApiClientStore& api_store, const std::filesystem::path& path,
                             std::string_view settings_json, SecretString password, BackupKeyArea* key_area = nullptr);

}  // namespace qv
