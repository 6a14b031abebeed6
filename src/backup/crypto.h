// The encrypted backup's cryptography: Argon2id key derivation and
// AES-256-GCM, with the parameters of the backup format (backup/records.h).
// Passwords, keys and plaintexts live in buffers that are wiped when done.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backup/records.h"
#include "credentials/secret_string.h"

namespace qv {

// A derived key; zeroed when it goes.
class BackupKey {
 public:
  BackupKey() = default;
  BackupKey(const BackupKey&) = delete;
  BackupKey& operator=(const BackupKey&) = delete;
  ~BackupKey();

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  void wipe();

 private:
  std::array<unsigned char, kBackupKeyBytes> bytes_{};
};

// Bytes from the operating system's random source; throws the internal error
// when it cannot give them.
std::string backup_random_bytes(std::size_t count);

// Argon2id over the password's UTF-8 bytes as given; false when the
// derivation fails.
bool derive_backup_key(std::string_view password, std::string_view salt, BackupKey& key);

// AES-256-GCM, no associated data: the ciphertext followed by the tag.
// Throws the internal error (context logged) when the cipher cannot be set up
// or fails.
std::string seal_backup(const BackupKey& key, std::string_view nonce, std::string_view plaintext);

// Nothing when the tag does not match (wrong key, altered bytes, fewer than 16
// bytes). Throws the internal error when the cipher cannot be set up. The
// caller wipes the plaintext.
std::optional<std::string> open_backup(const BackupKey& key, std::string_view nonce, std::string_view sealed);

// Makes the envelope of `payload` under `password`, wiping both.
EncryptedEnvelope encrypt_backup(std::string payload, SecretString password);

}  // namespace qv
