#include "backup/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <memory>

#include "errors/error_mapping.h"
#include "text/base64.h"

namespace qv {
namespace {

constexpr std::string_view kKeyContext = "não foi possível proteger o backup";
constexpr std::string_view kCipherSetupContext = "não foi possível inicializar a criptografia";
constexpr std::string_view kEncryptContext = "não foi possível criptografar o backup";

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

CipherContext start_cipher(const BackupKey& key, std::string_view nonce, bool encrypt) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) throw internal_error(kCipherSetupContext);
  const int ok =
      EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(),
                        reinterpret_cast<const unsigned char*>(nonce.data()), -1) == 1;
  if (!ok) throw internal_error(kCipherSetupContext);
  return context;
}

// EVP takes int lengths: large inputs go through in chunks.
constexpr std::size_t kCipherChunk = 1 << 30;

bool run_cipher(EVP_CIPHER_CTX* context, std::string_view in, unsigned char* out, std::size_t& written) {
  written = 0;
  for (std::size_t offset = 0; offset < in.size(); offset += kCipherChunk) {
    const std::size_t chunk = std::min(kCipherChunk, in.size() - offset);
    int produced = 0;
    if (EVP_CipherUpdate(context, out + written, &produced, reinterpret_cast<const unsigned char*>(in.data() + offset),
                         static_cast<int>(chunk)) != 1) {
      return false;
    }
    written += static_cast<std::size_t>(produced);
  }
  return true;
}

}  // namespace

BackupKey::~BackupKey() { wipe(); }
void BackupKey::wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::string backup_random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw internal_error(kKeyContext);
  }
  return bytes;
}

bool derive_backup_key(std::string_view password, std::string_view salt, BackupKey& key) {
  // libsodium's Argon2id (version 0x13, one lane) uses the processor's vector
  // units; the reference implementation takes about ten times as long for
  // the same key, and this runs within the dispatcher's call.
  static_assert(kBackupArgon2Lanes == 1 && kBackupSaltBytes == crypto_pwhash_SALTBYTES);
  if (salt.size() != crypto_pwhash_SALTBYTES || sodium_init() < 0) return false;
  return crypto_pwhash(key.data(), kBackupKeyBytes, password.data(), password.size(),
                       reinterpret_cast<const unsigned char*>(salt.data()), kBackupArgon2Iterations,
                       std::size_t{kBackupArgon2MemoryKib} * 1024, crypto_pwhash_ALG_ARGON2ID13) == 0;
}

std::string seal_backup(const BackupKey& key, std::string_view nonce, std::string_view plaintext) {
  CipherContext context = start_cipher(key, nonce, true);
  std::string out(plaintext.size() + kBackupTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::size_t written = 0;
  int last = 0;
  if (!run_cipher(context.get(), plaintext, bytes, written) ||
      EVP_CipherFinal_ex(context.get(), bytes + written, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kBackupTagBytes),
                          bytes + plaintext.size()) != 1) {
    throw internal_error(kEncryptContext);
  }
  return out;
}

std::optional<std::string> open_backup(const BackupKey& key, std::string_view nonce, std::string_view sealed) {
  CipherContext context = start_cipher(key, nonce, false);
  if (sealed.size() < kBackupTagBytes) return std::nullopt;
  const std::string_view body = sealed.substr(0, sealed.size() - kBackupTagBytes);
  std::string tag(sealed.substr(body.size()));
  std::string out(body.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::size_t written = 0;
  int last = 0;
  const bool ok =
      run_cipher(context.get(), body, bytes, written) &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kBackupTagBytes), tag.data()) == 1 &&
      EVP_CipherFinal_ex(context.get(), bytes + written, &last) == 1;
  if (!ok) {
    wipe_string(out);
    return std::nullopt;
  }
  return out;
}

EncryptedEnvelope encrypt_backup(std::string payload, SecretString password) {
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { wipe_string(text); }
  } wipe_payload{payload};
  const std::string salt = backup_random_bytes(kBackupSaltBytes);
  const std::string nonce = backup_random_bytes(kBackupNonceBytes);
  BackupKey key;
  if (!derive_backup_key(password.view(), salt, key)) throw internal_error(kKeyContext);
  password.wipe();
  std::string sealed = seal_backup(key, nonce, payload);
  key.wipe();
  EncryptedEnvelope envelope;
  envelope.format = std::string(kEncryptedBackupFormat);
  envelope.version = kEncryptedBackupVersion;
  envelope.kdf = std::string(kBackupKdfName);
  envelope.salt = text::base64_encode(salt);
  envelope.nonce = text::base64_encode(nonce);
  envelope.ciphertext = text::base64_encode(sealed);
  return envelope;
}

}  // namespace qv
