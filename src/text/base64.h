// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe
// alphabet without padding used in URLs and compact tokens.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::text {

std::string base64_encode(std::string_view bytes);
// The length of base64_encode's text for that many bytes.
std::size_t base64_encoded_size(std::size_t bytes);
// base64_encode(bytes) appended to `out`. Pieces of a longer run of bytes
// give that run's text, piece after piece, when every piece but the last
// holds a multiple of three bytes.
void base64_encode_append(std::string& out, std::string_view bytes);
// Encodes `bytes` bytes held at the end of `buffer`, whose size must be
// base64_encoded_size(bytes), over themselves: the buffer then holds their
// base64 text. A file's bytes read straight to where they end up need no
// second buffer of their size.
void base64_encode_tail_in_place(std::string& buffer, std::size_t bytes);
// Strict: only the canonical encoding of some bytes is accepted. Characters
// outside the alphabet (whitespace included), missing or misplaced padding and
// non-zero unused bits in the last character give nothing.
std::optional<std::string> base64_decode(std::string_view text);
// The same decoding written over the text itself, which becomes the bytes:
// for texts of many megabytes, whose decoded copy would be a second buffer
// of three quarters their size. False for a text base64_decode refuses; what
// `text` holds then is unspecified.
bool base64_decode_in_place(std::string& text);

// "-" and "_" instead of "+" and "/", no "=" written and none accepted.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace qv::text
