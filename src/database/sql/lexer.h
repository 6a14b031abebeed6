// The one lexer every SQL text goes through before anything is decided about
// it. It knows no dialect: strings, quoted names, comments and dollar-quoted
// bodies are masked the same way for every engine, so the statements and
// words it finds are what each server will see as statements and words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One word of a statement: ASCII letters lower-cased, only letters, digits
// and `_`; `depth` is the parenthesis depth it stands at.
struct SqlToken {
  std::string text;
  std::uint32_t depth = 0;
  friend bool operator==(const SqlToken&, const SqlToken&) = default;
};

struct LexedSql {
  // Every statement's words in text order (statement_tokens joined).
  std::vector<SqlToken> tokens;
  // One list per statement that holds a word.
  std::vector<std::vector<SqlToken>> statement_tokens;
  // Each statement's text as written, trimmed; blank pieces left out. Not
  // aligned with statement_tokens: a piece of only a comment has a text but
  // no words.
  std::vector<std::string> statements;
  // An `=` outside strings, quoted names, comments and dollar bodies.
  bool has_equals = false;
  bool has_multiple_statements = false;
};

// Never fails and keeps no state; blank text gives empty lists.
LexedSql tokenize_sql(std::string_view sql);

}  // namespace qv
