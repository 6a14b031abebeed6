// SHA-256 takes OpenSSL's own SHA256_* functions, which OpenSSL 3 lists as
// deprecated in favour of EVP: the first EVP digest sets up OpenSSL's
// provider machinery, which brings about 2 MiB of the library into memory
// for good, while these run the same hashing code without it. A search
// hashes every file it reports and would otherwise carry that for a hash.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "text/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <new>

namespace qv::text {
Sha256Digest sha256_bytes(std::string_view bytes) {
  static_assert(std::tuple_size_v<Sha256Digest> == SHA256_DIGEST_LENGTH);
  Sha256Digest digest;
  SHA256_CTX context;
  if (SHA256_Init(&context) != 1 || SHA256_Update(&context, bytes.data(), bytes.size()) != 1 ||
      SHA256_Final(digest.data(), &context) != 1) {
    throw std::bad_alloc();
  }
  return digest;
}

Sha256Digest sha256_pieces(std::initializer_list<std::string_view> pieces) {
  Sha256Digest digest;
  SHA256_CTX context;
  if (SHA256_Init(&context) != 1) throw std::bad_alloc();
  for (const std::string_view piece : pieces) {
    if (SHA256_Update(&context, piece.data(), piece.size()) != 1) throw std::bad_alloc();
  }
  if (SHA256_Final(digest.data(), &context) != 1) throw std::bad_alloc();
  return digest;
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256_bytes(bytes)); }

// The same SHA256_* functions as sha256_bytes, for the reason at the top.
Sha256Hasher::Sha256Hasher() : context_(new SHA256_CTX) {
  if (SHA256_Init(static_cast<SHA256_CTX*>(context_)) != 1) {
    delete static_cast<SHA256_CTX*>(context_);
    throw std::bad_alloc();
  }
}

Sha256Hasher::~Sha256Hasher() { delete static_cast<SHA256_CTX*>(context_); }

void Sha256Hasher::update(std::string_view bytes) {
  if (SHA256_Update(static_cast<SHA256_CTX*>(context_), bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest digest;
  auto* context = static_cast<SHA256_CTX*>(context_);
  if (SHA256_Final(digest.data(), context) != 1 || SHA256_Init(context) != 1) throw std::bad_alloc();
  return digest;
}

Sha512Digest sha512_bytes(std::string_view bytes) {
  Sha512Digest digest;
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha512(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::bad_alloc();
  }
  return digest;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  Sha256Digest mac;
  unsigned int length = 0;
  // A non-null pointer even for an empty key: OpenSSL reads a null key as
  // "reuse the previous one".
  static constexpr unsigned char kNoKey = 0;
  const void* key_bytes = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac.data(), &length) == nullptr ||
      length != mac.size()) {
    throw std::bad_alloc();
  }
  return mac;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  return hex;
}

}  // namespace qv::text
