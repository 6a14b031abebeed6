#include "text/base64.h"

#include <array>
#include <cstdint>

namespace qv::text {
namespace {

struct Alphabet {
  std::string_view digits;
  bool padded;
};

constexpr Alphabet kStandard{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true};
constexpr Alphabet kUrlSafe{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false};

constexpr std::uint8_t kNotADigit = 0xFF;

using DigitTable = std::array<std::uint8_t, 256>;

constexpr DigitTable digit_table(std::string_view digits) {
  DigitTable table{};
  table.fill(kNotADigit);
  for (std::size_t k = 0; k < digits.size(); ++k) {
    table[static_cast<unsigned char>(digits[k])] = static_cast<std::uint8_t>(k);
  }
  return table;
}

constexpr DigitTable kStandardValues = digit_table(kStandard.digits);
constexpr DigitTable kUrlSafeValues = digit_table(kUrlSafe.digits);

std::string encode(std::string_view bytes, const Alphabet& alphabet) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  const std::size_t whole = bytes.size() / 3 * 3;
  const std::size_t rest = bytes.size() - whole;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t k = 0; k < whole; k += 3) {
    const std::uint32_t group = byte(k) << 16 | byte(k + 1) << 8 | byte(k + 2);
    out.push_back(alphabet.digits[group >> 18]);
    out.push_back(alphabet.digits[(group >> 12) & 0x3F]);
    out.push_back(alphabet.digits[(group >> 6) & 0x3F]);
    out.push_back(alphabet.digits[group & 0x3F]);
  }
  if (rest > 0) {
    const std::uint32_t group = byte(whole) << 16 | (rest == 2 ? byte(whole + 1) << 8 : 0);
    out.push_back(alphabet.digits[group >> 18]);
    out.push_back(alphabet.digits[(group >> 12) & 0x3F]);
    if (rest == 2) out.push_back(alphabet.digits[(group >> 6) & 0x3F]);
    if (alphabet.padded) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, const Alphabet& alphabet, const DigitTable& values) {
  if (alphabet.padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two padding characters, and only at the very end.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    text.remove_suffix(padding);
  }
  // A lone character in the last group would carry fewer than eight bits.
  if (text.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  std::size_t filled = 0;
  for (const char c : text) {
    const std::uint8_t value = values[static_cast<unsigned char>(c)];
    if (value == kNotADigit) return std::nullopt;  // stray '=' included
    group = group << 6 | value;
    if (++filled == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      filled = 0;
    }
  }
  // A short last group: two characters hold one byte and four spare bits,
  // three hold two bytes and two spare bits. Spare bits must be zero, so that
  // each byte sequence has exactly one accepted text.
  if (filled == 2) {
    if (group & 0x0F) return std::nullopt;
    out.push_back(static_cast<char>(group >> 4));
  } else if (filled == 3) {
    if (group & 0x03) return std::nullopt;
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>(group >> 2));
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard); }

std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kStandard, kStandardValues); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe); }

std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kUrlSafe, kUrlSafeValues); }

}  // namespace qv::text
