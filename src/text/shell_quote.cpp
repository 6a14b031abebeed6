#include "text/shell_quote.h"

namespace qv::text {
namespace {

bool plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == ',' || c == ':' || c == '+' || c == '-';
}

// A printable character that a backslash keeps as itself in every shell.
bool escapable(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }

}  // namespace

std::string shell_quote(std::string_view word) {
  std::string out;
  out.reserve(word.size() + 2);
  out.push_back('\'');
  for (const char c : word) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string login_shell_words(std::string_view bytes, std::size_t word_limit) {
  static constexpr char kOctal[] = "01234567";
  std::string out;
  out.reserve(bytes.size() * 2);
  std::size_t word_start = 0;
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    // The longest escape is six bytes: a word that would pass its limit
    // with it ends first.
    if (word_limit != 0 && out.size() > word_start && out.size() - word_start + 6 > word_limit) {
      out.push_back(' ');
      word_start = out.size();
    }
    if (plain(c)) {
      out.push_back(byte);
    } else if (escapable(c)) {
      out.push_back('\\');
      out.push_back(byte);
    } else {
      out.append("\\\\0");
      out.push_back(kOctal[c >> 6]);
      out.push_back(kOctal[(c >> 3) & 7]);
      out.push_back(kOctal[c & 7]);
    }
  }
  return out;
}

}  // namespace qv::text
