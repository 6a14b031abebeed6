#include "ssh/private_key.h"

#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include <string>

#include "platform/lazy_library.h"
#include "ssh/libssh.h"
#include "ssh/ppk.h"
#include "text/utf8.h"

namespace qv {
namespace {

// Keeps the library from asking anyone for a passphrase: a missing one is a
// failure, not a prompt.
int refuse_prompt(const char*, char*, size_t, int, int, void*) { return -1; }

struct WipedText {
  std::string text;
  ~WipedText() {
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
  }
};

}  // namespace

void SshKeyDeleter::operator()(ssh_key_struct* key) const { ssh_key_free(key); }

SshKeyPtr decode_private_key(std::string_view text, std::optional<std::string_view> passphrase) {
  if (!text::is_valid_utf8(text)) throw PrivateKeyError("o arquivo de chave não é texto UTF-8");
  WipedText pem;
  std::optional<std::string_view> library_passphrase = passphrase;
  if (is_putty_key_file(text)) {
    try {
      pem.text = putty_key_to_openssh(text, passphrase);
    } catch (const PuttyKeyError& failure) {
      throw PrivateKeyError(failure.what());
    }
    library_passphrase.reset();
  } else {
    pem.text.reserve(text.size() + 1);
    pem.text.assign(text);
  }
  WipedText secret;
  if (library_passphrase) {
    secret.text.reserve(library_passphrase->size() + 1);
    secret.text.assign(*library_passphrase);
  }

  try {
    load_libssh();
  } catch (const platform::LibraryUnavailable& missing) {
    throw PrivateKeyError(missing.what());
  }
  ssh_key key = nullptr;
  const int rc = ssh_pki_import_privkey_base64(pem.text.c_str(), library_passphrase ? secret.text.c_str() : nullptr,
                                               refuse_prompt, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (key) ssh_key_free(key);
    throw PrivateKeyError("a chave privada não pôde ser lida (formato não reconhecido ou passphrase incorreta)");
  }
  return SshKeyPtr(key);
}

}  // namespace qv
