// Cutting UTF-8 text to a byte limit without splitting a character.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::text {

// The longest prefix of at most `limit` bytes that does not end inside a
// character.
std::string_view truncate_utf8(std::string_view utf8, std::size_t limit);

}  // namespace qv::text
