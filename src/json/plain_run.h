// The stretch of a JSON string's text that stands for itself: everything up
// to the first quote, backslash or control character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::json {

// The index of the first '"', '\\' or byte below 0x20 at or after `from`, or
// text.size() when there is none. Strings of tens of megabytes (a document's
// base64) are read and written through here, so eight bytes are tested at a
// time; a word with a hit is then looked at byte by byte.
inline std::size_t end_of_plain_run(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::size_t i = from;
  const std::size_t n = text.size();
  while (i + 8 <= n) {
    std::uint64_t word;
    __builtin_memcpy(&word, text.data() + i, 8);
    // A byte below 0x20 borrows in `word - 0x20 * kOnes` while its own high
    // bit is clear; a byte of 0x80 or more never counts.
    const std::uint64_t control = (word - 0x20 * kOnes) & ~word & kHigh;
    if (control | has_zero_byte(word ^ (0x22 * kOnes)) | has_zero_byte(word ^ (0x5C * kOnes))) break;
    i += 8;
  }
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return n;
}

// The index of the first byte at or after `from` that end_of_plain_run
// stops at or that is not ASCII (0x80 or more), or text.size(): the part of a
// string that is written as it is without any UTF-8 check. Eight bytes at a
// time, like end_of_plain_run.
inline std::size_t end_of_plain_ascii_run(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::size_t i = from;
  const std::size_t n = text.size();
  while (i + 8 <= n) {
    std::uint64_t word;
    __builtin_memcpy(&word, text.data() + i, 8);
    const std::uint64_t control = (word - 0x20 * kOnes) & ~word & kHigh;
    if ((word & kHigh) | control | has_zero_byte(word ^ (0x22 * kOnes)) | has_zero_byte(word ^ (0x5C * kOnes))) break;
    i += 8;
  }
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
  }
  return n;
}

}  // namespace qv::json
