#include "text/utf8.h"

#include <cstdint>

#include "text/utf8_cut.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace qv::text {
namespace {

// Length of the valid sequence starting at `i`, or 0 when it is invalid; for
// an invalid one, `bad` receives the length of its maximal invalid subpart.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const unsigned char b = byte(i + k);
    const unsigned char low = k == 1 ? lo : 0x80;
    const unsigned char high = k == 1 ? hi : 0xBF;
    if (b < low || b > high) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  while (i < n) {
    // Over ASCII straight to the next byte beyond it: sixteen bytes a step
    // (SSE2, on every x86-64 processor), eight elsewhere and near the end.
#if defined(__x86_64__)
    while (i + 16 <= n) {
      const auto high = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i))));
      if (high != 0) {
        i += static_cast<std::size_t>(__builtin_ctz(high));
        break;
      }
      i += 16;
    }
#endif
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    while (i + 8 <= n) {
      std::uint64_t word;
      __builtin_memcpy(&word, data + i, 8);
      if (word & kHighBits) break;
      i += 8;
    }
    while (i < n && data[i] < 0x80) ++i;
    if (i >= n) break;
    // Two bytes, the commonest sequence of Latin text, checked on the spot.
    if (data[i] >= 0xC2 && data[i] <= 0xDF && i + 1 < n && (data[i + 1] & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    std::size_t bad;
    const std::size_t len = sequence_length(bytes, i, bad);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    const std::size_t len = sequence_length(bytes, i, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string_view first_scalars(std::string_view utf8, std::size_t count) {
  // Cell texts and previews cut many megabytes a second here: whole blocks
  // whose characters all fit are counted eight bytes at a time, and only the
  // block where the cut falls is walked byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::size_t kBlock = 64;
  std::size_t seen = 0;
  std::size_t at = 0;
#if defined(__x86_64__)
  // An ASCII stretch, most of a long cell's text, is one character a byte:
  // sixteen of them are taken at a time while they all fit.
  while (at + 16 <= utf8.size() && seen + 16 <= count &&
         _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(utf8.data() + at))) == 0) {
    seen += 16;
    at += 16;
  }
#endif
  while (at + kBlock <= utf8.size()) {
    // One counter per byte lane: a continuation byte (10xxxxxx) has its
    // high bit set and the next one clear.
    std::uint64_t lanes = 0;
    for (std::size_t i = 0; i < kBlock; i += 8) {
      std::uint64_t word;
      __builtin_memcpy(&word, utf8.data() + at + i, 8);
      lanes += (word & ~(word << 1) & kHigh) >> 7;
    }
    const std::size_t starts = kBlock - static_cast<std::size_t>((lanes * kOnes) >> 56);
    if (seen + starts > count) break;
    seen += starts;
    at += kBlock;
  }
  for (; at < utf8.size(); ++at) {
    if ((static_cast<unsigned char>(utf8[at]) & 0xC0) == 0x80) continue;
    if (seen == count) return utf8.substr(0, at);
    ++seen;
  }
  return utf8;
}

std::size_t incomplete_utf8_tail(std::string_view bytes) {
  // Looks back over at most three continuation bytes for a lead byte whose
  // sequence runs past the end.
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(bytes[size - back]);
    if ((byte & 0xC0U) == 0x80U) continue;  // continuation byte
    std::size_t length = 1;
    if ((byte & 0xE0U) == 0xC0U) {
      length = 2;
    } else if ((byte & 0xF0U) == 0xE0U) {
      length = 3;
    } else if ((byte & 0xF8U) == 0xF0U) {
      length = 4;
    }
    return length > back ? back : 0;
  }
  return 0;
}

void hold_back_incomplete_utf8(std::string& bytes, std::string& held) {
  bytes.insert(0, held);
  const std::size_t keep = incomplete_utf8_tail(bytes);
  held.assign(bytes, bytes.size() - keep, keep);
  bytes.resize(bytes.size() - keep);
}

void Utf8Validator::add(std::string_view piece) {
  if (!valid_) return;
  // A character the last piece began is completed first, byte by byte.
  while (!held_.empty() && !piece.empty()) {
    held_.push_back(piece.front());
    piece.remove_prefix(1);
    if (incomplete_utf8_tail(held_) != 0 && held_.size() < 4) continue;
    valid_ = is_valid_utf8(held_);
    held_.clear();
    if (!valid_) return;
  }
  if (!held_.empty()) return;  // the piece ended inside that character
  const std::size_t tail = incomplete_utf8_tail(piece);
  valid_ = is_valid_utf8(piece.substr(0, piece.size() - tail));
  held_.assign(piece.substr(piece.size() - tail));
}

bool has_control_character(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // U+0080 to U+009F are C2 80 to C2 9F; C2 never continues a character.
    if (byte == 0xc2 && i + 1 < utf8.size()) {
      const auto next = static_cast<unsigned char>(utf8[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::string_view truncate_utf8(std::string_view utf8, std::size_t limit) {
  if (utf8.size() <= limit) return utf8;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  return utf8.substr(0, end);
}

}  // namespace qv::text
