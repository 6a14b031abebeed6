#include "backup/crypto.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "errors/error_mapping.h"
#include "text/base64.h"
#include "text/bulk_memory.h"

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

constexpr std::size_t kKeyAreaBytes = std::size_t{kBackupArgon2MemoryKib} * 1024;
// Aligned to the huge page size, and a whole number of them, so that the
// kernel can back all of it by huge pages.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
constexpr std::size_t kKeyAreaBlockBytes = (kKeyAreaBytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;

unsigned char* new_key_area() {
  void* block = std::aligned_alloc(kHugePageBytes, kKeyAreaBlockBytes);
  if (block) text::advise_bulk_memory(block, kKeyAreaBlockBytes);
  return static_cast<unsigned char*>(block);
}

// libargon2 asks for its memory through plain functions that carry no
// context: the kept area a derivation may use is lent to them through the
// deriving thread for the length of the call.
thread_local unsigned char* lent_key_area = nullptr;

struct LentKeyArea {
  explicit LentKeyArea(unsigned char* block) { lent_key_area = block; }
  ~LentKeyArea() { lent_key_area = nullptr; }
  LentKeyArea(const LentKeyArea&) = delete;
  LentKeyArea& operator=(const LentKeyArea&) = delete;
};

// libargon2 takes a null area as its allocation failure.
int take_key_area(std::uint8_t** memory, std::size_t bytes) {
  if (lent_key_area && bytes <= kKeyAreaBlockBytes) {
    *memory = lent_key_area;
  } else {
    *memory = bytes <= kKeyAreaBlockBytes ? new_key_area() : static_cast<unsigned char*>(std::malloc(bytes));
  }
  return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

// libargon2 has wiped the area before it gives it back.
void give_back_key_area(std::uint8_t* memory, std::size_t) {
  if (memory != lent_key_area) std::free(memory);
}

}  // namespace

BackupKeyArea::~BackupKeyArea() { std::free(block_); }

BackupKey::~BackupKey() { wipe(); }
void BackupKey::wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::string backup_random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw internal_error(kKeyContext);
  }
  return bytes;
}

bool derive_backup_key(std::string_view password, std::string_view salt, BackupKey& key, BackupKeyArea* area) {
  if (password.size() > ARGON2_MAX_PWD_LENGTH || salt.size() > ARGON2_MAX_SALT_LENGTH) return false;
  std::unique_lock<std::mutex> held;
  if (area) {
    held = std::unique_lock(area->mutex_, std::try_to_lock);
    if (held.owns_lock() && !area->block_) area->block_ = new_key_area();
  }
  LentKeyArea lent(held.owns_lock() ? area->block_ : nullptr);
  // One lane: the reference computation runs on this one thread.
  argon2_context context{};
  context.out = key.data();
  context.outlen = kBackupKeyBytes;
  context.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(salt.data()));
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.t_cost = kBackupArgon2Iterations;
  context.m_cost = kBackupArgon2MemoryKib;
  context.lanes = kBackupArgon2Lanes;
  context.threads = kBackupArgon2Lanes;
  context.version = ARGON2_VERSION_13;
  context.allocate_cbk = take_key_area;
  context.free_cbk = give_back_key_area;
  context.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&context, Argon2_id) == ARGON2_OK;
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

bool open_backup_in_place(const BackupKey& key, std::string_view nonce, std::string& sealed) {
  CipherContext context = start_cipher(key, nonce, false);
  if (sealed.size() < kBackupTagBytes) {
    wipe_string(sealed);
    return false;
  }
  const std::size_t body = sealed.size() - kBackupTagBytes;
  std::array<unsigned char, kBackupTagBytes> tag;
  std::memcpy(tag.data(), sealed.data() + body, kBackupTagBytes);
  auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
  std::size_t written = 0;
  int last = 0;
  // The cipher writes each block over the one it read.
  const bool ok =
      run_cipher(context.get(), std::string_view(sealed.data(), body), bytes, written) &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kBackupTagBytes), tag.data()) == 1 &&
      EVP_CipherFinal_ex(context.get(), bytes + written, &last) == 1;
  if (!ok) {
    // Unauthenticated plaintext is never handed on.
    wipe_string(sealed);
    return false;
  }
  sealed.resize(body);
  return true;
}

std::optional<std::string> open_backup(const BackupKey& key, std::string_view nonce, std::string_view sealed) {
  std::string out(sealed);
  if (!open_backup_in_place(key, nonce, out)) return std::nullopt;
  return out;
}

EncryptedEnvelope encrypt_backup(std::string payload, SecretString password, BackupKeyArea* area) {
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { wipe_string(text); }
  } wipe_payload{payload};
  const std::string salt = backup_random_bytes(kBackupSaltBytes);
  const std::string nonce = backup_random_bytes(kBackupNonceBytes);
  BackupKey key;
  if (!derive_backup_key(password.view(), salt, key, area)) throw internal_error(kKeyContext);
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
