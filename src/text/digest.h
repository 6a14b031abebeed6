#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::text {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

// SHA-256 (FIPS 180-4) of any byte sequence, possibly empty.
Sha256Digest sha256_bytes(std::string_view bytes);
// The same digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes given piece by piece, for bytes that are never whole in
// one place at one time, or are digested while something else reads them.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given, as 64 lower-case hexadecimal digits.
  // Called once.
  std::string hex();

 private:
  void* context_;
};

// SHA-512 (FIPS 180-4) of any byte sequence, possibly empty.
Sha512Digest sha512_bytes(std::string_view bytes);

// HMAC-SHA-256 (RFC 2104) of `data` under `key`; either may be empty.
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace qv::text
