#include "text/base64.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "text/bulk_memory.h"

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

// The two digits of every 12-bit value: a group of three bytes is written
// with two look-ups instead of four.
using DigitPairs = std::array<std::array<char, 2>, 4096>;

constexpr DigitPairs digit_pairs(std::string_view digits) {
  DigitPairs pairs{};
  for (std::size_t v = 0; v < pairs.size(); ++v) pairs[v] = {digits[v >> 6], digits[v & 0x3F]};
  return pairs;
}

constexpr DigitPairs kStandardPairs = digit_pairs(kStandard.digits);
constexpr DigitPairs kUrlSafePairs = digit_pairs(kUrlSafe.digits);

std::size_t encoded_size(std::size_t bytes, const Alphabet& alphabet) {
  const std::size_t rest = bytes % 3;
  return bytes / 3 * 4 + (rest == 0 ? 0 : alphabet.padded ? 4 : rest + 1);
}

// Writes the digits of `size` bytes from `in` to `out`. Each group is read
// whole before its digits are written, so `in` may lie inside the output
// as long as it starts no earlier than `out` + one digit per group: the
// writing never catches up with bytes not yet read.
void encode_into(const char* in, std::size_t size, char* out, const Alphabet& alphabet, const DigitPairs& pairs) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  const std::size_t whole = size / 3 * 3;
  const std::size_t rest = size - whole;
  char* at = out;
  const char* digits = alphabet.digits.data();
  for (std::size_t k = 0; k < whole; k += 3) {
    const std::uint32_t group = byte(k) << 16 | byte(k + 1) << 8 | byte(k + 2);
    std::memcpy(at, pairs[group >> 12].data(), 2);
    std::memcpy(at + 2, pairs[group & 0xFFF].data(), 2);
    at += 4;
  }
  if (rest > 0) {
    const std::uint32_t group = byte(whole) << 16 | (rest == 2 ? byte(whole + 1) << 8 : 0);
    *at++ = digits[group >> 18];
    *at++ = digits[(group >> 12) & 0x3F];
    if (rest == 2) *at++ = digits[(group >> 6) & 0x3F];
    if (alphabet.padded) {
      for (std::size_t k = rest; k < 3; ++k) *at++ = '=';
    }
  }
}

// The same digits written over the bytes themselves, `data` holding `size`
// bytes and room for their digits: groups go from the last to the first,
// and the digits of a group land no earlier than the group's own bytes, so
// they only ever cover bytes already read.
void encode_backward_in_place(char* data, std::size_t size, const Alphabet& alphabet, const DigitPairs& pairs) {
  const std::size_t whole = size / 3 * 3;
  // The short last group first: its digits may reach past the bytes.
  encode_into(data + whole, size - whole, data + whole / 3 * 4, alphabet, pairs);
  for (std::size_t k = whole; k > 0;) {
    k -= 3;
    const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])); };
    const std::uint32_t group = byte(k) << 16 | byte(k + 1) << 8 | byte(k + 2);
    char* at = data + k / 3 * 4;
    std::memcpy(at, pairs[group >> 12].data(), 2);
    std::memcpy(at + 2, pairs[group & 0xFFF].data(), 2);
  }
}

// Both directions size their output once and write through a pointer: texts
// of tens of megabytes pass here, where a per-character append costs more
// than the conversion itself.
std::string encode(std::string_view bytes, const Alphabet& alphabet, const DigitPairs& pairs) {
  std::string out;
  const std::size_t size = encoded_size(bytes.size(), alphabet);
  text::reserve_bulk(out, size);
  out.resize(size);
  encode_into(bytes.data(), bytes.size(), out.data(), alphabet, pairs);
  return out;
}

// The digits of `text` without their padding, or nothing when its length or
// padding cannot be a canonical encoding.
std::optional<std::string_view> digits_of(std::string_view text, const Alphabet& alphabet) {
  if (alphabet.padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two padding characters, and only at the very end.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    text.remove_suffix(padding);
  }
  // A lone character in the last group would carry fewer than eight bits.
  if (text.size() % 4 == 1) return std::nullopt;
  return text;
}

std::size_t decoded_size(std::string_view digits) {
  const std::size_t rest = digits.size() % 4;
  return digits.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

// Writes the decoded_size(text) bytes of `text` (its digits, padding removed)
// to `at`; false when a character is not a digit or spare bits are set. `at`
// may be text.data(): each group is read whole before its bytes are written,
// and they go no further than where the group began.
bool decode_to(std::string_view text, char* at, const DigitTable& values) {
  const std::size_t whole = text.size() / 4 * 4;
  const std::size_t rest = text.size() - whole;
  const auto value = [&](std::size_t k) { return values[static_cast<unsigned char>(text[k])]; };
  for (std::size_t k = 0; k < whole; k += 4) {
    const std::uint8_t a = value(k), b = value(k + 1), c = value(k + 2), d = value(k + 3);
    if ((a | b | c | d) & 0xC0) return false;  // not a digit, a stray '=' included
    const std::uint32_t group = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
    at[0] = static_cast<char>(group >> 16);
    at[1] = static_cast<char>(group >> 8);
    at[2] = static_cast<char>(group);
    at += 3;
  }
  // A short last group: two characters hold one byte and four spare bits,
  // three hold two bytes and two spare bits. Spare bits must be zero, so that
  // each byte sequence has exactly one accepted text.
  if (rest > 0) {
    std::uint32_t group = 0;
    for (std::size_t k = whole; k < text.size(); ++k) {
      const std::uint8_t v = value(k);
      if (v == kNotADigit) return false;
      group = group << 6 | v;
    }
    if (rest == 2) {
      if (group & 0x0F) return false;
      at[0] = static_cast<char>(group >> 4);
    } else {
      if (group & 0x03) return false;
      at[0] = static_cast<char>(group >> 10);
      at[1] = static_cast<char>(group >> 2);
    }
  }
  return true;
}

std::optional<std::string> decode(std::string_view text, const Alphabet& alphabet, const DigitTable& values) {
  const std::optional<std::string_view> digits = digits_of(text, alphabet);
  if (!digits) return std::nullopt;
  std::string out;
  text::reserve_bulk(out, decoded_size(*digits));
  out.resize(decoded_size(*digits));
  if (!decode_to(*digits, out.data(), values)) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, kStandardPairs); }

std::size_t base64_encoded_size(std::size_t bytes) { return encoded_size(bytes, kStandard); }

void base64_encode_tail_in_place(std::string& buffer, std::size_t bytes) {
  const std::size_t size = encoded_size(bytes, kStandard);
  if (buffer.size() != size || bytes > size)
    throw std::invalid_argument("base64: the buffer is not sized for its bytes");
  encode_into(buffer.data() + (size - bytes), bytes, buffer.data(), kStandard, kStandardPairs);
}

void base64_encode_in_place(std::string& buffer) {
  const std::size_t bytes = buffer.size();
  text::reserve_bulk(buffer, encoded_size(bytes, kStandard));
  buffer.resize(encoded_size(bytes, kStandard));
  encode_backward_in_place(buffer.data(), bytes, kStandard, kStandardPairs);
}

std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kStandard, kStandardValues); }

bool base64_decode_in_place(std::string& text) {
  const std::optional<std::string_view> digits = digits_of(text, kStandard);
  if (!digits || !decode_to(*digits, text.data(), kStandardValues)) return false;
  text.resize(decoded_size(*digits));
  return true;
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, kUrlSafePairs); }

std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kUrlSafe, kUrlSafeValues); }

}  // namespace qv::text
