// Byte-level UTF-8 helpers that need no locale or ICU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);
// Length of the longest valid prefix.
std::size_t valid_utf8_prefix(std::string_view bytes);
// Decodes invalid sequences as U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);
// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t scalar);
// Number of Unicode scalar values in valid UTF-8.
std::size_t scalar_count(std::string_view utf8);

}  // namespace qv::text
