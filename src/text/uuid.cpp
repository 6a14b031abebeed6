#include "text/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace qv::text {
namespace {

constexpr std::size_t kTextLength = 36;
constexpr std::size_t kVersionAt = 14;
constexpr std::size_t kVariantAt = 19;

bool is_hyphen_position(std::size_t k) { return k == 8 || k == 13 || k == 18 || k == 23; }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// The kernel's generator is asked directly: the first window's identifier is
// made at start-up, before anything else needs OpenSSL's set-up.
void random_bytes(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("the random generator failed");
    filled += static_cast<std::size_t>(got);
  }
}

std::string new_uuid_v4() {
  // Identifiers label windows and sessions, so they must not be guessable.
  std::array<std::uint8_t, 16> bytes;
  random_bytes(bytes);
  bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3F) | 0x80;  // variant 10xx
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(kTextLength);
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) text.push_back('-');
    text.push_back(kDigits[bytes[k] >> 4]);
    text.push_back(kDigits[bytes[k] & 0x0F]);
  }
  return text;
}

bool is_uuid_v4_text(std::string_view text) {
  if (text.size() != kTextLength) return false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (is_hyphen_position(k) ? text[k] != '-' : !is_lower_hex(text[k])) return false;
  }
  const char variant = text[kVariantAt];
  return text[kVersionAt] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace qv::text
