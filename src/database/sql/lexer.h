// The one lexer every SQL text goes through before anything is decided about
// it. Strings, quoted names, comments and dollar-quoted bodies are masked as
// the engine that runs the text reads them, with the settings of the
// connection it runs on (a backslash escapes a quote only where that server
// says so), so the statements and words it finds are what the server will
// see as statements and words. The generic reading, for text not bound to a
// connection, masks every construct of every engine. MySQL and MariaDB may
// also run the body of a `/*! ... */` or `/*M! ... */` comment as SQL: that
// reading is asked for by name.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One word of a statement: ASCII letters lower-cased, only letters, digits
// and `_`; `depth` is the parenthesis depth it stands at. The text lives in
// the LexedSql that holds the token.
struct SqlToken {
  std::string_view text;
  std::uint32_t depth = 0;
  // A quoted name ("x", `x`, [x], U&"x" decoded) whose text is a word: it
  // never counts as a keyword, but it names a function as well as the bare
  // word does.
  bool quoted : 1 = false;
  // A `(` follows, with only blanks, comments or strings between: the word
  // may name a function being called. Strings count as blanks here so that
  // a form the reading does not model (U&"f" UESCAPE '!' (...)) still
  // counts as a call.
  bool call : 1 = false;
  // A `.` stands before it, with only blanks and comments between: a name
  // qualified by what precedes the dot.
  bool qualified : 1 = false;
  // With `qualified`: the token right before this one is the qualifier (a
  // word or a quoted word directly before the dot).
  bool qualifier_before : 1 = false;
  // A `$` or a byte past ASCII touches the word: the name the server reads
  // is longer than this word.
  bool partial : 1 = false;
  // With `call`, MySQL and MariaDB only: the server reads the name as its
  // built-in of that name (the `(` comes right after it, or only white space
  // stands between and the session's sql_mode has IGNORE_SPACE). Otherwise
  // a blank or a comment before the `(` makes some built-in names (NOW,
  // COUNT, SUBSTR, ...) call the stored function of that name.
  bool built_in_spelling : 1 = false;
  friend bool operator==(const SqlToken&, const SqlToken&) = default;
};

// Whose quoting rules a text is read by, with the connection settings that
// change them.
struct SqlDialect {
  enum class Engine : std::uint8_t { Generic, Postgres, Mysql, Sqlite };
  Engine engine = Engine::Generic;
  // PostgreSQL's standard_conforming_strings: a backslash is an ordinary
  // character in '...' (E'...' strings escape with it either way).
  bool standard_strings = true;
  // MySQL: a backslash escapes inside '...' and "..." strings unless the
  // session's sql_mode holds NO_BACKSLASH_ESCAPES.
  bool backslash_escapes = true;
  // MySQL: ANSI_QUOTES in sql_mode makes "..." a name instead of a string.
  bool ansi_quotes = false;
  // MySQL: IGNORE_SPACE in sql_mode makes a built-in's name that built-in
  // even with white space (not a comment) before its `(`.
  bool ignore_space = false;
  // False when the session reads text in a way no reading here follows: a
  // client character set whose characters may end in a backslash or quote
  // byte, MariaDB's ORACLE or MSSQL sql_mode. Every text read so is
  // uncertain.
  bool modeled = true;

  static constexpr SqlDialect generic() { return SqlDialect{}; }
  static constexpr SqlDialect postgres(bool standard_strings = true) {
    return SqlDialect{Engine::Postgres, standard_strings, false, false};
  }
  static constexpr SqlDialect mysql(bool backslash_escapes = true, bool ansi_quotes = false) {
    return SqlDialect{Engine::Mysql, true, backslash_escapes, ansi_quotes};
  }
  static constexpr SqlDialect sqlite() { return SqlDialect{Engine::Sqlite, true, false, false}; }
  friend bool operator==(const SqlDialect&, const SqlDialect&) = default;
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
  // construct, in a reading that knows them: MySQL and MariaDB may run its
  // body.
  bool has_executable_comment = false;
  // The text holds a form this reading cannot be sure to read exactly as
  // the server will (a continued string before a vertical tab, a UESCAPE
  // clause in a form not followed, a quote or `$` right after a number, a
  // session read in a way not followed): its words decide nothing safe.
  bool uncertain = false;
  // A `(` follows a quoted name that is no word: a call whose name no
  // token holds. PostgreSQL: also a quoted name after a dot that is no
  // word and whose name cannot be decoded here exactly as the server does.
  bool has_unreadable_call = false;
  // PostgreSQL: the quoted names after a dot that are no word ("fé",
  // "f b", U&"f\00e9"), each as the server names it (decoded, its case kept,
  // cut to the 63 bytes a name holds): it runs `(x)."fé"` as a call of the
  // function of that name.
  std::vector<std::string> exact_names_after_dots;
  // PostgreSQL: the names the text writes as no word holds them, each as
  // the server names it (cut to the 63 bytes a name holds): every quoted
  // name (decoded, its case kept) and every unquoted name that holds a byte
  // past ASCII or `$` (whole, its ASCII letters lowered). In text order,
  // repeats kept.
  std::vector<std::string> names_beyond_words;
  // PostgreSQL: a name (quoted, or unquoted with bytes past ASCII) that
  // cannot be decoded here exactly as the server does.
  bool has_unreadable_name = false;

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
// there, while every other reading goes on past it. Executable comments
// exist only in the generic and the MySQL readings.
LexedSql tokenize_sql(std::string_view sql, SqlCommentBodies bodies = SqlCommentBodies::Masked);
LexedSql tokenize_sql(std::string_view sql, const SqlDialect& dialect,
                      SqlCommentBodies bodies = SqlCommentBodies::Masked);

// The length of the opening of an executable comment at `at`: `/*!` or
// `/*M!` and the version digits after it; 0 when no such opening is there.
std::size_t executable_comment_opening(std::string_view text, std::size_t at);

// Past the comment that opens at `at` in `dialect`'s reading (a line
// comment past its newline; an executable comment as the comment a server
// skips), or `at` itself when none opens there.
std::size_t sql_comment_end(std::string_view text, std::size_t at, const SqlDialect& dialect);

// Past the `*/` that closes a block comment whose `/*` ends just before
// `at`, the comment holding at most `inner` levels of comments of its own (a
// `/*` past them is text); the end of the text when it stays open.
std::size_t sql_block_comment_end(std::string_view text, std::size_t at, std::size_t inner);

// Throws the validation error of a SQL text that holds U+0000.
void refuse_nul_in_sql(std::string_view sql);

}  // namespace qv
