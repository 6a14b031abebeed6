// The encrypted backup's cryptography: Argon2id key derivation and
// AES-256-GCM, with the parameters of the backup format (backup/records.h).
// Passwords, keys and plaintexts live in buffers that are wiped when done.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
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

// The memory the key derivation fills (kBackupArgon2MemoryKib), kept from one
// derivation to the next. Mapped afresh for every derivation, its pages are
// faulted in again each time, which costs more than the derivation's own
// passes over them. The derivation wipes it before giving it back, so between
// derivations it holds zeros. One derivation at a time uses it; another
// running meanwhile gets an area of its own for its length.
class BackupKeyArea {
 public:
  BackupKeyArea() = default;
  BackupKeyArea(const BackupKeyArea&) = delete;
  BackupKeyArea& operator=(const BackupKeyArea&) = delete;
  ~BackupKeyArea();

 private:
  friend bool derive_backup_key(std::string_view, std::string_view, BackupKey&, BackupKeyArea*);
  std::mutex mutex_;
  unsigned char* block_ = nullptr;
};

// Bytes from the operating system's random source; throws the internal error
// when it cannot give them.
std::string backup_random_bytes(std::size_t count);

// Argon2id over the password's UTF-8 bytes as given, in `area` when one is
// given and free; false when the derivation fails.
bool derive_backup_key(std::string_view password, std::string_view salt, BackupKey& key, BackupKeyArea* area = nullptr);

// AES-256-GCM, no associated data: the ciphertext followed by the tag.
// Throws the internal error (context logged) when the cipher cannot be set up
// or fails.
std::string seal_backup(const BackupKey& key, std::string_view nonce, std::string_view plaintext);

// Nothing when the tag does not match (wrong key, altered bytes, fewer than 16
// bytes). Throws the internal error when the cipher cannot be set up. The
// caller wipes the plaintext.
std::optional<std::string> open_backup(const BackupKey& key, std::string_view nonce, std::string_view sealed);
// The same, decrypting over `sealed`, which becomes the plaintext; false (and
// `sealed` wiped) where open_backup gives nothing. A large backup's ciphertext
// and plaintext are then never held side by side.
bool open_backup_in_place(const BackupKey& key, std::string_view nonce, std::string& sealed);

// Makes the envelope of `payload` under `password`, wiping both.
EncryptedEnvelope encrypt_backup(std::string payload, SecretString password, BackupKeyArea* area = nullptr);

}  // namespace qv
