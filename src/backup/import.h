// Reading a backup back, in two steps: the read gives the settings to the UI
// and keeps an encrypted file's secrets waiting under an import token; once
// the UI knows the ids its objects have here, the apply writes the secrets
// under them. A pending import belongs to the window that read the file and
// lives at most kBackupImportLifetime.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backup/records.h"
#include "runtime/sync.h"
#include "runtime/waits.h"

namespace qv {

class BackupKeyArea;
class CredentialStore;

inline constexpr NamedWait kBackupImportLifetime{"backup import lifetime", std::chrono::seconds(900)};
inline constexpr std::string_view kBackupImportsLockPoisoned = "lock de importações de backup envenenado";

class PendingBackupImports {
 public:
  PendingBackupImports() = default;

  // A new token for the secrets, owned by `window`; expired entries go first.
  std::string add(std::string window, std::vector<BackupSecret> profile_secrets, std::vector<BackupSecret> api_secrets);

  // Writes the secrets of the window's pending import under the mapped ids,
  // all in one secret transaction: a failure puts back every account the
  // call wrote and leaves the import pending. Throws AppError; a token that
  // is unknown, expired or another window's gives the "expired" refusal.
  BackupSecretsApplyResult apply(CredentialStore& credentials, std::string_view window, std::string_view token,
                                 const std::vector<IdMapping>& profile_mappings,
                                 const std::vector<IdMapping>& api_mappings);

  // Drops the window's pending import; never fails.
  void cancel(std::string_view window, std::string_view token);
  // Drops every pending import of a closed window.
  void release_window(std::string_view window);

  std::size_t size_for_tests();

 private:
  struct Entry {
    std::string window;
    std::vector<BackupSecret> profile_secrets;
    std::vector<BackupSecret> api_secrets;
    std::chrono::steady_clock::time_point made;
  };
  using Map = std::map<std::string, Entry, std::less<>>;
  static void remove_expired(Map& entries);

  Guarded<Map> entries_{std::string(kBackupImportsLockPoisoned)};
};

// Reads a plain or encrypted backup file. An encrypted one's secrets wait in
// `imports` for `window`. The key is derived in `key_area` when one is given.
// The password is wiped. Throws AppError.
PortableBackupPreview read_portable_backup(PendingBackupImports& imports, std::string window,
                                           const std::filesystem::path& path, SecretString password,
                                           BackupKeyArea* key_area = nullptr);

}  // namespace qv
