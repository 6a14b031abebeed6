// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe
// alphabet without padding used in URLs and compact tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::text {

std::string base64_encode(std::string_view bytes);
// Strict: only the canonical encoding of some bytes is accepted. Characters
// outside the alphabet (whitespace included), missing or misplaced padding and
// non-zero unused bits in the last character give nothing.
std::optional<std::string> base64_decode(std::string_view text);

// "-" and "_" instead of "+" and "/", no "=" written and none accepted.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace qv::text
