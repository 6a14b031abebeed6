#include "text_encoding/text_encoding.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "errors/app_error.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kInvalidUtf8AfterMark = "O arquivo não está em texto UTF-8 válido.";
constexpr std::string_view kNotUtf8OrUtf16 = "O arquivo não está em texto UTF-8 ou UTF-16 válido.";
constexpr std::string_view kIncompleteUtf16 = "O arquivo possui uma sequência UTF-16 incompleta.";
constexpr std::string_view kInvalidUtf16 = "O arquivo não está em texto UTF-16 válido.";

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";

// Detection looks only at the start of a file, so a large file that is text
// near its beginning is accepted whatever follows.
constexpr std::size_t kJudgedChars = 8000;
constexpr std::size_t kZeroScanBytes = 8000;
constexpr std::size_t kUtf16ProbeBytes = 4096;

AppError validation(std::string_view message) { return new_app_error(AppErrorKind::Validation, message); }

bool is_control(char32_t c) { return (c < 32 && c != '\t' && c != '\n' && c != '\r') || (c >= 127 && c <= 159); }

// The binary test, fed one character at a time so that the UTF-8 and UTF-16
// paths judge exactly the same characters without building the text first.
class TextJudge {
 public:
  bool wants_more() const { return examined_ < kJudgedChars && !saw_nul_; }

  void feed(char32_t c) {
    if (!wants_more()) return;
    ++examined_;
    if (c == 0) {
      saw_nul_ = true;
    } else if (is_control(c)) {
      ++controls_;
    }
  }

  bool says_text() const { return !saw_nul_ && controls_ <= std::max<std::size_t>(1, examined_ / 100); }

 private:
  std::size_t examined_ = 0;
  std::size_t controls_ = 0;
  bool saw_nul_ = false;
};

// Decodes the scalar at `i` of text expected to be UTF-8 and advances `i`.
// A malformed sequence yields U+FFFD for its first byte, so arbitrary input
// never makes this read past the end.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t length;
  char32_t c;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if (b0 >= 0xC0 && b0 < 0xE0) {
    length = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 < 0xF0) {
    length = 3;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 < 0xF8) {
    length = 4;
    c = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (s.size() - i < length) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += length;
  return c;
}

std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

char32_t unit_at(std::string_view bytes, std::size_t unit_index, bool little_endian) {
  const auto first = static_cast<unsigned char>(bytes[2 * unit_index]);
  const auto second = static_cast<unsigned char>(bytes[2 * unit_index + 1]);
  return little_endian ? (first | second << 8) : (first << 8 | second);
}

// Walks the code units of complete UTF-16 and calls `on_scalar` for each
// character. Returns false at the first unpaired surrogate.
template <typename OnScalar>
bool for_each_utf16_scalar(std::string_view bytes, bool little_endian, OnScalar&& on_scalar) {
  const std::size_t units = bytes.size() / 2;
  for (std::size_t k = 0; k < units; ++k) {
    char32_t c = unit_at(bytes, k, little_endian);
    if (is_high_surrogate(c)) {
      if (k + 1 == units) return false;
      const char32_t low = unit_at(bytes, k + 1, little_endian);
      if (!is_low_surrogate(low)) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++k;
    } else if (is_low_surrogate(c)) {
      return false;
    }
    on_scalar(c);
  }
  return true;
}

// Validates UTF-16 and applies the binary test; returns the size of the UTF-8
// form so the text can then be built in one exactly sized buffer. The whole
// input is validated before the binary verdict, because an invalid sequence
// anywhere is reported ahead of binary content.
std::size_t checked_utf16_as_utf8_size(std::string_view bytes, bool little_endian) {
  if (bytes.size() % 2 != 0) throw validation(kIncompleteUtf16);
  std::size_t size = 0;
  TextJudge judge;
  const bool valid = for_each_utf16_scalar(bytes, little_endian, [&](char32_t c) {
    size += utf8_length(c);
    judge.feed(c);
  });
  if (!valid) throw validation(kInvalidUtf16);
  if (!judge.says_text()) throw binary_file_error();
  return size;
}

std::string utf16_to_utf8(std::string_view bytes, bool little_endian, std::size_t utf8_size) {
  std::string text;
  text.reserve(utf8_size);
  for_each_utf16_scalar(bytes, little_endian, [&](char32_t c) { text::append_utf8(text, c); });
  return text;
}

// The zero-byte test for UTF-16 without a mark: ASCII-heavy UTF-16 has a zero
// in most high bytes and almost none in the low bytes. Returns the byte order
// (true for little-endian) or nothing when the bytes do not look like UTF-16.
std::optional<bool> unmarked_utf16_order(std::string_view bytes) {
  if (bytes.size() < 4 || bytes.size() % 2 != 0) return std::nullopt;
  const std::size_t probed = std::min(bytes.size(), kUtf16ProbeBytes);
  const std::size_t pairs = probed / 2;
  std::size_t even_zeros = 0;
  std::size_t odd_zeros = 0;
  for (std::size_t k = 0; k < probed; k += 2) {
    even_zeros += bytes[k] == '\0';
    odd_zeros += bytes[k + 1] == '\0';
  }
  if (5 * odd_zeros >= 3 * pairs && 10 * even_zeros <= pairs) return true;
  if (5 * even_zeros >= 3 * pairs && 10 * odd_zeros <= pairs) return false;
  return std::nullopt;
}

struct Detection {
  TextEncoding encoding;
  std::size_t mark_size;
  std::size_t utf8_size;  // size of the decoded text
};

bool is_little_endian(TextEncoding encoding) {
  return encoding == TextEncoding::Utf16LeBom || encoding == TextEncoding::Utf16Le;
}

// Everything decoding decides, without building the text; saving needs only
// the encoding, so it does not pay for a copy of the current file.
Detection detect(std::string_view bytes) {
  if (bytes.starts_with(kUtf8Mark)) {
    const std::string_view rest = bytes.substr(kUtf8Mark.size());
    if (!text::is_valid_utf8(rest)) throw validation(kInvalidUtf8AfterMark);
    if (!looks_like_text(rest)) throw binary_file_error();
    return {TextEncoding::Utf8Bom, kUtf8Mark.size(), rest.size()};
  }
  if (bytes.starts_with(kUtf16LeMark)) {
    const std::string_view rest = bytes.substr(kUtf16LeMark.size());
    return {TextEncoding::Utf16LeBom, kUtf16LeMark.size(), checked_utf16_as_utf8_size(rest, true)};
  }
  if (bytes.starts_with(kUtf16BeMark)) {
    const std::string_view rest = bytes.substr(kUtf16BeMark.size());
    return {TextEncoding::Utf16BeBom, kUtf16BeMark.size(), checked_utf16_as_utf8_size(rest, false)};
  }
  // Once a UTF-16 form is chosen its error is final: no second try as UTF-8.
  if (const auto little_endian = unmarked_utf16_order(bytes)) {
    const auto encoding = *little_endian ? TextEncoding::Utf16Le : TextEncoding::Utf16Be;
    return {encoding, 0, checked_utf16_as_utf8_size(bytes, *little_endian)};
  }
  if (text::is_valid_utf8(bytes)) {
    if (!looks_like_text(bytes)) throw binary_file_error();
    return {TextEncoding::Utf8, 0, bytes.size()};
  }
  if (bytes.substr(0, kZeroScanBytes).find('\0') != std::string_view::npos) throw binary_file_error();
  throw validation(kNotUtf8OrUtf16);
}

std::string_view mark_of(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Utf8Bom:
      return kUtf8Mark;
    case TextEncoding::Utf16LeBom:
      return kUtf16LeMark;
    case TextEncoding::Utf16BeBom:
      return kUtf16BeMark;
    default:
      return {};
  }
}

std::string encode_utf16(std::string_view text, bool little_endian, std::string_view mark) {
  // The text should already be UTF-8; a stray invalid sequence becomes U+FFFD
  // instead of being turned into code units that would be garbage.
  std::string repaired;
  if (!text::is_valid_utf8(text)) {
    repaired = text::utf8_lossy(text);
    text = repaired;
  }
  std::size_t units = 0;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b & 0xC0) != 0x80) ++units;  // every character has one lead byte
    if (b >= 0xF0) ++units;           // and four-byte ones need a surrogate pair
  }
  std::string out;
  out.reserve(mark.size() + 2 * units);
  out.append(mark);
  const auto put = [&](char32_t unit) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    out.push_back(little_endian ? low : high);
    out.push_back(little_endian ? high : low);
  };
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_scalar(text, i);
    if (c < 0x10000) {
      put(c);
    } else {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

}  // namespace

bool looks_like_text(std::string_view text) {
  TextJudge judge;
  for (std::size_t i = 0; i < text.size() && judge.wants_more();) judge.feed(next_scalar(text, i));
  return judge.says_text();
}

std::string decode_utf16_bytes(std::string_view bytes, bool little_endian) {
  const std::size_t size = checked_utf16_as_utf8_size(bytes, little_endian);
  return utf16_to_utf8(bytes, little_endian, size);
}

DecodedText decode_text_bytes(std::string_view bytes) {
  const Detection found = detect(bytes);
  const std::string_view payload = bytes.substr(found.mark_size);
  switch (found.encoding) {
    case TextEncoding::Utf8:
    case TextEncoding::Utf8Bom:
      return {std::string(payload), found.encoding};
    default:
      return {utf16_to_utf8(payload, is_little_endian(found.encoding), found.utf8_size), found.encoding};
  }
}

std::string encode_text_bytes(std::string_view current_bytes, std::string_view text) {
  const TextEncoding encoding = detect(current_bytes).encoding;
  const std::string_view mark = mark_of(encoding);
  switch (encoding) {
    case TextEncoding::Utf8:
    case TextEncoding::Utf8Bom: {
      std::string out;
      out.reserve(mark.size() + text.size());
      out.append(mark);
      out.append(text);
      return out;
    }
    default:
      return encode_utf16(text, is_little_endian(encoding), mark);
  }
}

}  // namespace qv
