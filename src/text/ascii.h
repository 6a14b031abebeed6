// ASCII-only letter case, for names that protocols compare without regard to
// the case of A-Z (HTTP header names, for one). Other bytes, those of
// non-ASCII characters included, are compared and kept exactly.
#pragma once

#include <string_view>

namespace qv::text {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Same length and the same bytes once A-Z are taken as a-z.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A byte HTTP allows in a token (a method or a header name).
constexpr bool is_http_token_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Text that a C string or a protocol field cannot carry whole.
constexpr bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace qv::text
