#include "text/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "text/bulk_memory.h"
#include "text/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define QV_BASE64_AVX2 1
#endif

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

// ---- 32 digits at a time ----------------------------------------------------
//
// Documents and pictures of many megabytes pass through here. Where the
// processor has AVX2, the standard alphabet goes 24 bytes to 32 digits per
// step (the lane layout of Wojciech Muła's and Alfred Klomp's encoders); the
// rest of a text, a processor without AVX2 and the URL-safe alphabet take the
// group-by-group loops below, which accept and refuse exactly the same.

constexpr std::size_t kWideEncodeBytes = 24;
constexpr std::size_t kWideEncodeDigits = 32;
constexpr std::size_t kWideDecodeDigits = 32;
constexpr std::size_t kWideDecodeBytes = 24;

#ifdef QV_BASE64_AVX2


// Twelve bytes in each lane (read from four bytes into the lower one and from
// the start of the upper one) spread into sixteen 6-bit values.
__attribute__((target("avx2"))) __m256i spread_sextets(__m256i in) {
  in = _mm256_shuffle_epi8(in, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                               14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
  const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(t1, t3);
}

// 6-bit values to their digits: the offset from each value to its digit,
// looked up by the range the value lies in.
__attribute__((target("avx2"))) __m256i sextets_to_digits(__m256i values) {
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  __m256i ranges = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  ranges = _mm256_sub_epi8(ranges, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, ranges));
}

// Steps of 24 bytes to 32 digits. Step k reads bytes [24k - 4, 24k + 28)
// (the first reads [0, 32)), so at least four bytes stay for the group loop.
// When `in` lies inside the output (a buffer encoded over its own tail), a
// step's 32 digits must not reach the bytes the next step or the group loop
// reads; `gap` is how far `in` starts after `out`.
__attribute__((target("avx2"))) std::size_t wide_encode_avx2(const char* in, std::size_t size, char* out,
                                                             std::size_t gap) {
  if (size < 32) return 0;
  std::size_t steps = (size - 4) / kWideEncodeBytes;
  // Each step narrows the gap by eight; the last one's digits must end where
  // the group loop starts reading.
  steps = std::min(steps, gap / 8);
  if (steps == 0) return 0;
  __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  block = _mm256_permutevar8x32_epi32(block, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
  for (std::size_t k = 0;;) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k * kWideEncodeDigits),
                        sextets_to_digits(spread_sextets(block)));
    if (++k == steps) break;
    block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k * kWideEncodeBytes - 4));
  }
  return steps;
}

// Steps of 32 digits to 24 bytes; stops before the first step holding
// anything but a digit ('=' included), which the group loop then refuses.
// A step stores 32 bytes of which 24 count, so it runs only while eight more
// bytes belong to the output; as the bytes never run ahead of the digits,
// `out` may be the text itself.
__attribute__((target("avx2"))) std::size_t wide_decode_avx2(std::string_view text, char* out) {
  const __m256i low_table = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                             0x1A, 0x1B, 0x1B, 0x1B, 0x1A,  //
                                             0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                             0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i high_table = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10,  //
                                              0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i shifts = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t steps = 0;
  // 44 digits from a step's start leave 33 bytes or more from where it stores.
  for (std::size_t at = 0; text.size() - at >= 44; at += kWideDecodeDigits, ++steps) {
    const __m256i digits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at));
    // A byte is a digit when its high and low nibble share no class bit.
    const __m256i high_nibbles = _mm256_and_si256(_mm256_srli_epi32(digits, 4), slash);
    const __m256i low_nibbles = _mm256_and_si256(digits, slash);
    const __m256i high = _mm256_shuffle_epi8(high_table, high_nibbles);
    const __m256i low = _mm256_shuffle_epi8(low_table, low_nibbles);
    if (!_mm256_testz_si256(low, high)) break;
    const __m256i is_slash = _mm256_cmpeq_epi8(digits, slash);
    const __m256i values =
        _mm256_add_epi8(digits, _mm256_shuffle_epi8(shifts, _mm256_add_epi8(is_slash, high_nibbles)));
    // Four 6-bit values to three bytes, then the lanes' twelve bytes together.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + steps * kWideDecodeBytes), bytes);
  }
  return steps;
}

#endif


// How many 24-byte steps were encoded into 32 digits each; `in` may lie
// inside the output, anywhere after `out`.
std::size_t wide_encode(const char* in, std::size_t size, char* out) {
#ifdef QV_BASE64_AVX2
  if (cpu_has_avx2()) {
    const auto from = reinterpret_cast<std::uintptr_t>(in);
    const auto to = reinterpret_cast<std::uintptr_t>(out);
    const bool overlapping = from >= to && from < to + encoded_size(size, kStandard);
    return wide_encode_avx2(in, size, out, overlapping ? from - to : SIZE_MAX);
  }
#endif
  (void)in;
  (void)size;
  (void)out;
  return 0;
}

// How many 32-digit steps were decoded into 24 bytes each.
std::size_t wide_decode(std::string_view text, char* out) {
#ifdef QV_BASE64_AVX2
  if (cpu_has_avx2()) return wide_decode_avx2(text, out);
#endif
  (void)text;
  (void)out;
  return 0;
}

// Writes the digits of `size` bytes from `in` to `out`. Each group is read
// whole before its digits are written, so `in` may lie inside the output
// as long as it starts no earlier than `out` + one digit per group: the
// writing never catches up with bytes not yet read.
void encode_into(const char* in, std::size_t size, char* out, const Alphabet& alphabet, const DigitPairs& pairs) {
  if (&alphabet == &kStandard) {
    const std::size_t blocks = wide_encode(in, size, out);
    in += blocks * kWideEncodeBytes;
    size -= blocks * kWideEncodeBytes;
    out += blocks * kWideEncodeDigits;
  }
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
  if (&values == &kStandardValues) {
    const std::size_t blocks = wide_decode(text, at);
    text.remove_prefix(blocks * kWideDecodeDigits);
    at += blocks * kWideDecodeBytes;
  }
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

void base64_encode_append(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  out.resize(at + encoded_size(bytes.size(), kStandard));
  encode_into(bytes.data(), bytes.size(), out.data() + at, kStandard, kStandardPairs);
}

void base64_encode_tail_in_place(std::string& buffer, std::size_t bytes) {
  const std::size_t size = encoded_size(bytes, kStandard);
  if (buffer.size() != size || bytes > size)
    throw std::invalid_argument("base64: the buffer is not sized for its bytes");
  encode_into(buffer.data() + (size - bytes), bytes, buffer.data(), kStandard, kStandardPairs);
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
