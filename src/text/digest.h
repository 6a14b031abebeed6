#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::text {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4) of any byte sequence, possibly empty.
Sha256Digest sha256_bytes(std::string_view bytes);
// The same digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace qv::text
