// Private keys read for public-key authentication: OpenSSH keys, PKCS#8
// (plain and encrypted), PKCS#1 RSA (also with the legacy PEM encryption),
// SEC1 EC keys and PuTTY key files.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

struct ssh_key_struct;

namespace qv {

struct SshKeyDeleter {
  void operator()(ssh_key_struct* key) const;
};
using SshKeyPtr = std::unique_ptr<ssh_key_struct, SshKeyDeleter>;

class PrivateKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decodes the key file's text. An encrypted key needs the passphrase; a
// plain key ignores one. Never prompts. Throws PrivateKeyError, whose text
// names what failed but never carries key or passphrase material.
SshKeyPtr decode_private_key(std::string_view text, std::optional<std::string_view> passphrase);

}  // namespace qv
