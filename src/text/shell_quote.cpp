#include "text/shell_quote.h"

namespace qv::text {

std::string shell_quote(std::string_view word) {
  std::string out;
  out.reserve(word.size() + 2);
  out.push_back('\'');
  for (const char c : word) {
    if (c == '\'') {
      // Close the quoted span, add an escaped apostrophe, open a new span.
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace qv::text
