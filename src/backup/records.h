// The settings backup: a plain file (the UI's settings document alone) or an
// encrypted envelope whose ciphertext carries the settings together with the
// stored secrets of the connection profiles and of the API client, so that a
// second installation can be set up from one file and its password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "credentials/secret_string.h"
#include "json/json_fwd.h"

namespace qv {

inline constexpr std::string_view kSettingsBackupFormat = "quorvalent-settings-backup";
inline constexpr std::uint64_t kSettingsBackupVersion = 2;
inline constexpr std::string_view kEncryptedBackupFormat = "quorvalent-encrypted-backup";
inline constexpr std::uint32_t kEncryptedBackupVersion = 1;
inline constexpr std::string_view kBackupKdfName = "argon2id";
// Larger backup files are refused before they are read.
inline constexpr std::uint64_t kMaxBackupFileBytes = 26'214'400;

// Key derivation and cipher parameters of the encrypted backup.
inline constexpr std::uint32_t kBackupArgon2MemoryKib = 19'456;
inline constexpr std::uint32_t kBackupArgon2Iterations = 2;
inline constexpr std::uint32_t kBackupArgon2Lanes = 1;
inline constexpr std::size_t kBackupSaltBytes = 16;
inline constexpr std::size_t kBackupNonceBytes = 12;
inline constexpr std::size_t kBackupKeyBytes = 32;
inline constexpr std::size_t kBackupTagBytes = 16;

// The encrypted backup file as written: Base64 of the salt, the nonce and the
// ciphertext followed by its tag.
struct EncryptedEnvelope {
  std::string format;
  std::uint32_t version = 0;
  std::string kdf;
  std::string salt;
  std::string nonce;
  std::string ciphertext;
};

// One secret of the backup: a profile secret ("password", "passphrase",
// "aws_secret_key", "database_password") or an API secret (an auth kind, or
// "variable"), under the id it had where it was exported.
struct BackupSecret {
  std::string source_id;
  std::string kind;
  SecretString value;
};

// The plaintext under the cipher.
struct PortablePayload {
  std::string settings_json;
  std::vector<BackupSecret> profile_secrets;
  std::vector<BackupSecret> api_secrets;
};

// An id of the backup and the id the same object has in this installation.
struct IdMapping {
  std::string source_id;
  std::string target_id;
};

struct PortableBackupPreview {
  std::string settings_json;
  std::optional<std::string> import_token;
  bool encrypted = false;
};

struct BackupSecretsApplyResult {
  std::uint64_t profile_secrets_applied = 0;
  std::uint64_t api_secrets_applied = 0;
  std::uint64_t secrets_skipped = 0;
};

// Checks that a settings document is a complete backup of this application
// ("format" and the integer "version" 2); gives the parsed document. Throws
// the validation AppError.
Json validate_settings_backup(std::string_view settings_json);

// The ids of the profiles whose secrets go with the settings: the string "id"
// of each object in "profiles", in array order, duplicates kept.
std::vector<std::string> backup_profile_ids(const Json& settings);

// The payload as compact JSON. The text is built in one buffer reserved up
// front, so the secrets leave no copies behind in released memory; the caller
// wipes it.
std::string write_portable_payload(const PortablePayload& payload);
// Reads a payload (white space may follow); nothing when the text is not one.
// Every copy of a secret the reading made is wiped before it returns.
std::optional<PortablePayload> read_portable_payload(std::string_view text);

// The envelope as written to the file: two-space indentation.
std::string write_encrypted_envelope(const EncryptedEnvelope& envelope);
// Reads an envelope: all six keys, none twice, no other key, white space may
// follow. Nothing when the text is not one.
std::optional<EncryptedEnvelope> read_encrypted_envelope(std::string_view text);

Json preview_json(const PortableBackupPreview& preview);
Json apply_result_json(const BackupSecretsApplyResult& result);

}  // namespace qv
