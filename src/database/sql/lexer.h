// The one lexer every SQL text goes through before anything is decided about
// it. It knows no dialect: strings, quoted names, comments and dollar-quoted
// bodies are masked the same way for every engine, so the statements and
// words it finds are what each server will see as statements and words. The
// one exception is asked for by name: MySQL and MariaDB run the body of a
// `/*! ... */` or `/*M! ... */` comment as SQL.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace qv {

// One word of a statement: ASCII letters lower-cased, only letters, digits
// and `_`; `depth` is the parenthesis depth it stands at. The text lives in
// the LexedSql that holds the token.
struct SqlToken {
  std::string_view text;
  std::uint32_t depth = 0;
  friend bool operator==(const SqlToken&, const SqlToken&) = default;
};

// Owns a copy of the text it was made from: every view below points into
// that copy, so a LexedSql moves freely but is never copied (the views would
// still point into the original).
struct LexedSql {
  LexedSql() = default;
  LexedSql(LexedSql&&) noexcept = default;
  LexedSql& operator=(LexedSql&&) noexcept = default;
  LexedSql(const LexedSql&) = delete;
  LexedSql& operator=(const LexedSql&) = delete;

  // Every statement's words in text order.
  std::vector<SqlToken> tokens;
  // One run of `tokens` per statement that holds a word.
  std::vector<std::span<const SqlToken>> statement_tokens;
  // Each statement's text as written, trimmed; blank pieces left out. Not
  // aligned with statement_tokens: a piece of only a comment has a text but
  // no words.
  std::vector<std::string_view> statements;
  // An `=` outside strings, quoted names, comments and dollar bodies.
  bool has_equals = false;
  bool has_multiple_statements = false;
  // A block comment opened with `/*!` or `/*M!` outside any other masked
  // construct: MySQL and MariaDB may run its body.
  bool has_executable_comment = false;

  // The copied text, then the lowered forms of the words that had capitals.
  std::unique_ptr<char[]> storage;
};

// How the bodies of `/*! ... */` and `/*M! ... */` comments are read: masked
// like any comment (what PostgreSQL and SQLite do, and what MySQL does with
// a body whose version mark is later than its own), or as the SQL that
// MySQL and MariaDB run. The mark, its version digits and the closing `*/`
// are blanks either way.
enum class SqlCommentBodies { Masked, Executable };

// Keeps no state; blank text gives empty lists. Text holding U+0000 is
// refused with a validation error: SQLite's reading of a statement ends
// there, while every other reading goes on past it.
LexedSql tokenize_sql(std::string_view sql, SqlCommentBodies bodies = SqlCommentBodies::Masked);

// The length of the opening of an executable comment at `at`: `/*!` or
// `/*M!` and the version digits after it; 0 when no such opening is there.
std::size_t executable_comment_opening(std::string_view text, std::size_t at);

// Throws the validation error of a SQL text that holds U+0000.
void refuse_nul_in_sql(std::string_view sql);

}  // namespace qv
