#include "text/shell_quote.h"

namespace qv::text {
namespace {

// The word inside apostrophes; each apostrophe, and with
// `backslashes_outside` each backslash, closes the quoted span, stands
// escaped outside it and opens a new span.
std::string quoted(std::string_view word, bool backslashes_outside) {
  std::string out;
  out.reserve(word.size() + 2);
  out.push_back('\'');
  for (const char c : word) {
    if (c == '\'') {
      out.append("'\\''");
    } else if (c == '\\' && backslashes_outside) {
      out.append("'\"\\\\\"'");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace

std::string shell_quote(std::string_view word) { return quoted(word, false); }

std::string shell_and_fish_quote(std::string_view word) { return quoted(word, true); }

}  // namespace qv::text
