// PuTTY private key files (format versions 2 and 3). The key is checked
// against the file's MAC, decrypted when the file is encrypted (AES-256-CBC,
// with the passphrase hashed by SHA-1 in version 2 and by Argon2 in version 3)
// and handed on as an unencrypted OpenSSH private key, which the SSH library
// reads. RSA, DSA, ECDSA and Ed25519 keys are understood.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

class PuttyKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool is_putty_key_file(std::string_view text);

// The key as an "OPENSSH PRIVATE KEY" PEM text. Throws PuttyKeyError for a
// malformed file, an unsupported key, a missing or wrong passphrase (the MAC
// does not match). The result holds the private key: the caller wipes it.
std::string putty_key_to_openssh(std::string_view text, std::optional<std::string_view> passphrase);

}  // namespace qv
