// The stretch of a JSON string's text that stands for itself: everything up
// to the first quote, backslash or control character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace qv::json {

// The index of the first '"', '\\' or byte below 0x20 at or after `from`, or
// text.size() when there is none. `ascii` is cleared when a byte of 0x80 or
// more lies before that index (and left as it was otherwise): a run that is
// all ASCII is valid UTF-8 without a look at its sequences. Strings of tens
// of megabytes (a document's base64) are read and written through here, so
// sixteen bytes are tested at a time (SSE2, which every x86-64 processor
// has; eight elsewhere), and the last block is looked at byte by byte.
inline std::size_t end_of_plain_run(std::string_view text, std::size_t from, bool& ascii) {
  std::size_t i = from;
  const std::size_t n = text.size();
  const char* const data = text.data();
#if defined(__x86_64__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  __m128i high = _mm_setzero_si128();
  while (i + 16 <= n) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // max(b, 0x1F) == 0x1F exactly for the bytes up to 0x1F, unsigned.
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                                       _mm_cmpeq_epi8(_mm_max_epu8(block, control), control));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) {
      const unsigned before = (mask & -mask) - 1;  // the bytes ahead of the first stop
      if ((static_cast<unsigned>(_mm_movemask_epi8(block)) & before) != 0 || _mm_movemask_epi8(high) != 0) {
        ascii = false;
      }
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    high = _mm_or_si128(high, block);
    i += 16;
  }
  if (_mm_movemask_epi8(high) != 0) ascii = false;
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::uint64_t high = 0;
  while (i + 8 <= n) {
    std::uint64_t word;
    __builtin_memcpy(&word, data + i, 8);
    // A byte below 0x20 borrows in `word - 0x20 * kOnes` while its own high
    // bit is clear; a byte of 0x80 or more never counts.
    const std::uint64_t control = (word - 0x20 * kOnes) & ~word & kHigh;
    if (control | has_zero_byte(word ^ (0x22 * kOnes)) | has_zero_byte(word ^ (0x5C * kOnes))) break;
    high |= word;
    i += 8;
  }
  if (high & kHigh) ascii = false;
#endif
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
    if (c >= 0x80) ascii = false;
  }
  return n;
}

// end_of_plain_run from the start of `text`, telling also where ASCII ends:
// `first_high` is the index of the first byte of 0x80 or more, or npos when
// none lies ahead of the stop. Every byte ahead of min(first_high, stop) is
// ASCII, so the text is valid UTF-8 when the rest from there is: a long text
// that is ASCII but for a few characters near its end (a cut cell and its
// mark) is then read once, not once for the stop and again for its UTF-8.
inline std::size_t plain_run_and_ascii_end(std::string_view text, std::size_t& first_high) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  const char* const data = text.data();
  first_high = std::string_view::npos;
#if defined(__x86_64__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (i + 16 <= n) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                                       _mm_cmpeq_epi8(_mm_max_epu8(block, control), control));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(block));
    if (high != 0 && first_high == std::string_view::npos) first_high = i + static_cast<std::size_t>(__builtin_ctz(high));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
    if (c >= 0x80 && first_high == std::string_view::npos) first_high = i;
  }
  return n;
}

inline std::size_t end_of_plain_run(std::string_view text, std::size_t from) {
  bool ascii = true;
  return end_of_plain_run(text, from, ascii);
}

// Whether the text is printable ASCII (DEL included) without a quote or a
// backslash: its own JSON string content. Most texts of an answer are short
// (keys, numbers, names), and one shorter than sixteen bytes is looked at as
// two overlapping words instead of byte by byte.
inline bool is_plain_ascii(std::string_view text) {
  const std::size_t n = text.size();
  const char* const data = text.data();
  if (n >= 16) {
    bool ascii = true;
    return end_of_plain_run(text, 0, ascii) == n && ascii;
  }
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // No byte of the word is below 0x20, 0x80 or above, a quote or a
  // backslash; a borrow only ever spreads from a byte that is itself one.
  const auto plain = [](std::uint64_t word) {
    const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    return ((word & kHigh) | ((word - 0x20 * kOnes) & ~word & kHigh) | has_zero_byte(word ^ (0x22 * kOnes)) |
            has_zero_byte(word ^ (0x5C * kOnes))) == 0;
  };
  if (n >= 8) {
    std::uint64_t first, last;
    __builtin_memcpy(&first, data, 8);
    __builtin_memcpy(&last, data + n - 8, 8);
    return plain(first) && plain(last);
  }
  if (n >= 4) {
    std::uint32_t first, last;
    __builtin_memcpy(&first, data, 4);
    __builtin_memcpy(&last, data + n - 4, 4);
    return plain(std::uint64_t{first} | std::uint64_t{last} << 32);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace qv::json
