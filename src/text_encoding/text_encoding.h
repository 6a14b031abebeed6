// Turning a file's bytes into editable text and edited text back into bytes in
// the file's own encoding: UTF-8 and UTF-16, with or without a byte-order mark.
// Binary content is refused so that an editor never shows or overwrites it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

enum class TextEncoding : std::uint8_t {
  Utf8,        // no mark
  Utf8Bom,     // EF BB BF
  Utf16LeBom,  // FF FE
  Utf16BeBom,  // FE FF
  Utf16Le,     // no mark, recognised by its zero bytes
  Utf16Be,     // no mark, recognised by its zero bytes
};

struct DecodedText {
  std::string text;  // UTF-8, without the byte-order mark
  TextEncoding encoding;

  friend bool operator==(const DecodedText&, const DecodedText&) = default;
};

// Decodes the whole content of a file. Throws AppError: validation for bytes
// that are not valid UTF-8 / UTF-16, binary_file for content judged binary.
DecodedText decode_text_bytes(std::string_view bytes);

// The bytes to write for `text` over a file that currently holds `current_bytes`
// (empty for a new file): same encoding and byte-order mark as the file has.
// Throws the AppError decode_text_bytes gives for `current_bytes`, so a file
// that is not text is never overwritten through this path. `text` is written
// unchanged (line endings, U+FEFF included); it is expected to be UTF-8, and
// for UTF-16 files any invalid byte sequence in it is written as U+FFFD.
std::string encode_text_bytes(std::string_view current_bytes, std::string_view text);

// Strict UTF-16 (no byte-order mark handling) to UTF-8, followed by the binary
// test. Throws AppError for an odd length, an unpaired surrogate or binary text.
std::string decode_utf16_bytes(std::string_view bytes, bool little_endian);

// The binary test over the first 8000 characters of UTF-8 text: false when a
// NUL appears among them or control characters exceed max(1, n / 100).
bool looks_like_text(std::string_view text);

}  // namespace qv
