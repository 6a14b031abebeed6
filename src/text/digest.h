#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qv::text {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// SHA-256 (FIPS 180-4) of any byte sequence, possibly empty.
Sha256Digest sha256_bytes(std::string_view bytes);
// SHA-256 of the pieces joined, without joining them.
Sha256Digest sha256_pieces(std::initializer_list<std::string_view> pieces);
// The same digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes that arrive piece by piece (a file read in one pass):
// the digest of the pieces in order, as sha256_bytes gives for them joined.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given; the hasher then starts afresh.
  Sha256Digest finish();
  std::string finish_hex() { return hex_lower(finish()); }

 private:
  void* context_;  // SHA256_CTX
};

// SHA-512 (FIPS 180-4) of any byte sequence, possibly empty.
Sha512Digest sha512_bytes(std::string_view bytes);

// HMAC-SHA-256 (RFC 2104) of `data` under `key`; either may be empty.
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);


}  // namespace qv::text
