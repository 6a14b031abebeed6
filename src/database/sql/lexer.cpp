#include "database/sql/lexer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "errors/app_error.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

// What a byte means to the walk. Most bytes of a dump are plain or word
// bytes, so those are told apart with one table look-up.
enum ByteClass : std::uint8_t {
  kPlain = 0,
  kWord = 1,        // a-z, 0-9, _
  kCapital = 2,     // with kWord for A-Z, which lower
  kDelimiter = 4,   // a byte that starts a masked construct or changes the walk
  kLetter = 8,      // with kWord for a word byte that is no digit
};

constexpr std::array<std::uint8_t, 256> make_byte_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = kWord | kLetter;
  for (int c = '0'; c <= '9'; ++c) classes[c] = kWord;
  classes['_'] = kWord | kLetter;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] = kWord | kLetter | kCapital;
  for (const unsigned char c : std::string_view("-#/*'\"`[$();=.:@")) classes[c] = kDelimiter;
  return classes;
}

constexpr std::array<std::uint8_t, 256> kByteClasses = make_byte_classes();

std::uint8_t class_of(char c) { return kByteClasses[static_cast<unsigned char>(c)]; }

// A byte that every engine takes into an unquoted name although it is no
// word byte here: a word it touches is only part of the name.
bool foreign_name_byte(char c) { return c == '$' || static_cast<unsigned char>(c) >= 0x80; }

// A byte PostgreSQL and SQLite take into an unquoted name or keyword: before
// a quote or a `$` it makes them part of that name instead of a prefix or a
// tag.
bool name_byte(char c) { return (class_of(c) & kWord) != 0 || foreign_name_byte(c); }

// A byte that may start a PostgreSQL name: a run of name bytes that starts
// otherwise is a number (or a parameter) with something right after it.
bool postgres_name_start(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || u >= 0x80;
}

// The first LF or CR at or after `at`; the end of the text when none. Both
// end a PostgreSQL line comment. The CR is looked for only up to the LF,
// among bytes just read.
std::size_t line_break_at(std::string_view text, std::size_t at) {
  const char* const from = text.data() + at;
  const std::size_t rest = text.size() - at;
  const void* feed = std::memchr(from, '\n', rest);
  const std::size_t length = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - from) : rest;
  const void* ret = std::memchr(from, '\r', length);
  return at + (ret ? static_cast<std::size_t>(static_cast<const char*>(ret) - from) : length);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// `--` at `at` opens a comment; MySQL wants a blank or a control character
// after it (`1--1` is one minus minus one there).
bool dashes_open_sql_comment(std::string_view text, std::size_t at, const SqlDialect& dialect) {
  if (dialect.engine != SqlDialect::Engine::Mysql || at + 2 >= text.size()) return true;
  const auto next = static_cast<unsigned char>(text[at + 2]);
  return next <= 0x20 || next == 0x7F;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Walks the text once. Masked constructs (strings, quoted names, comments,
// dollar bodies) read as blanks: they only end the word being gathered; a
// quoted name that is a word is also kept as a quoted token. Every other
// byte is seen as written; all the characters that matter are ASCII, so a
// byte walk finds the same statements and words as a walk over characters,
// and statement texts are cut at the same places.
//
// The text is copied once into the result's storage; statements and words
// are views into that copy, and only words written with capitals (and
// quoted names) get a lowered copy of their own, after the text. The byte
// right after the text is a quote: it ends plain runs, words and strings
// without a bounds test in their loops.
class Lexer {
 public:
  using Engine = SqlDialect::Engine;

  Lexer(std::string_view sql, const SqlDialect& dialect, SqlCommentBodies bodies)
      : n_(sql.size()), dialect_(dialect), bodies_(bodies) {
    // Room for the text and, at worst, every byte of it lowered again. Only
    // the bytes written are ever touched.
    out_.storage = std::make_unique_for_overwrite<char[]>(2 * n_ + 1);
    char* const text = out_.storage.get();
    if (n_ > 0) std::memcpy(text, sql.data(), n_);
    sentinel_ = text + n_;
    *sentinel_ = '\'';
    sql_ = std::string_view(text, n_);
    lowered_ = sentinel_ + 1;
    // Dumps run to about one word in 13 bytes; one allocation covers most
    // texts, and the list only doubles past that.
    out_.tokens.reserve(n_ / 8 + 8);
  }

  LexedSql run() {
    const char* const s = sql_.data();
    const Engine engine = dialect_.engine;
    const bool generic = engine == Engine::Generic;
    const bool mysql = engine == Engine::Mysql;
    const bool postgres = engine == Engine::Postgres;
    const bool sqlite = engine == Engine::Sqlite;
    // Only MySQL and MariaDB have executable comments.
    const bool executable_comments = generic || mysql;
    out_.uncertain = !dialect_.modeled;
    std::size_t i = 0;
    while (true) {
      std::uint8_t kind;
      while ((kind = class_of(s[i])) == kPlain) ++i;
      if (i >= n_) break;
      if (kind != kDelimiter) {
        if (postgres && (s[i] | 0x20) == 'u' && s[i + 1] == '&' && s[i + 2] == '"' && !name_before(i)) [[unlikely]] {
          i = take_unicode_prefix(i);
        } else {
          i = take_word(i);
        }
        continue;
      }
      const char c = s[i];
      const bool has_next = i + 1 < n_;
      switch (c) {
        case '-':
          if (has_next && s[i + 1] == '-' && dashes_open_comment(i)) {
            i = masked(i, skip_line_comment(i + 2));
            continue;
          }
          break;
        case '#':
          // PostgreSQL's operator, SQLite's parameter sign.
          if (generic || mysql) {
            i = masked(i, skip_line_comment(i + 1));
            continue;
          }
          if (sqlite) {
            i = pass_sqlite_parameter(i);
            continue;
          }
          break;
        case ':':
        case '@':
          if (sqlite) {
            i = pass_sqlite_parameter(i);
            continue;
          }
          break;
        case '/':
          if (has_next && s[i + 1] == '*') {
            if (executable_comments && !in_body_) {
              if (const std::size_t opening = executable_comment_opening(sql_, i); opening > 0) {
                out_.has_executable_comment = true;
                if (bodies_ == SqlCommentBodies::Executable) {
                  in_body_ = true;
                  i = masked(i, i + opening);
                  continue;
                }
                // A body the server skips may hold one comment of its own.
                if (mysql) {
                  i = masked(i, skip_block_comment(i + 2, 1));
                  continue;
                }
              }
            }
            // MySQL's and SQLite's comments end at the first `*/`.
            i = masked(i, skip_block_comment(i + 2, (mysql || sqlite) ? 0 : kAnyNesting));
            continue;
          }
          break;
        case '*':
          if (in_body_ && has_next && s[i + 1] == '/') {
            in_body_ = false;
            i = masked(i, i + 2);
            continue;
          }
          break;
        case '\'':
          i = masked(i, postgres ? skip_postgres_string(i) : skip_quoted(i + 1, c, single_quote_escapes(i)));
          continue;
        case '"':
          if (generic || (mysql && !dialect_.ansi_quotes)) {
            i = masked(i, skip_quoted(i + 1, c, generic || dialect_.backslash_escapes));
          } else {
            i = skip_name(i, '"');
          }
          continue;
        case '`':
          if (generic) {
            i = masked(i, skip_quoted(i + 1, c, true));
            continue;
          }
          if (mysql || sqlite) {
            i = skip_name(i, '`');
            continue;
          }
          break;
        case '[':
          // Only SQLite quotes names in brackets; elsewhere they subscript
          // arrays (ARRAY[...]) and hold code.
          if (generic) {
            const void* end = std::memchr(s + i + 1, ']', n_ - i - 1);
            i = masked(i, end ? static_cast<std::size_t>(static_cast<const char*>(end) - s) + 1 : n_);
            continue;
          }
          if (sqlite) {
            i = skip_name(i, ']');
            continue;
          }
          break;
        case '$': {
          if (generic) {
            std::size_t j = i + 1;
            while (j < n_ && (class_of(s[j]) & kWord)) ++j;
            if (j < n_ && s[j] == '$') {
              i = masked(i, skip_dollar_body(j + 1, sql_.substr(i, j + 1 - i)));
              continue;
            }
          } else if (sqlite) {
            // Inside a name a `$` is part of it (`abs$x(1)` calls abs$x).
            if (i > 0 && name_byte(s[i - 1])) break;
            i = pass_sqlite_parameter(i);
            continue;
          } else if (postgres && (i == 0 || !name_byte(s[i - 1]) || number_before(i))) {
            // A tag is empty or a name that does not start with a digit
            // ($1 is a parameter); inside a name a `$` is part of it.
            std::size_t j = i + 1;
            if (j < n_ && !(s[j] >= '0' && s[j] <= '9')) {
              while (j < n_ && s[j] != '$' && name_byte(s[j])) ++j;
            }
            if (j < n_ && s[j] == '$') {
              // After a number or a parameter the server's reading depends
              // on its version: it may open a body here or not.
              if (i > 0 && name_byte(s[i - 1])) {
                out_.uncertain = true;
                break;
              }
              i = masked(i, skip_dollar_body(j + 1, sql_.substr(i, j + 1 - i)));
              continue;
            }
          }
          // A lone `$` (a positional parameter's sign) is plain text.
          break;
        }
        case '(':
          if (call_candidate_ != 0) mark_call(i);
          call_candidate_ = 0;
          dot_pending_ = false;
          ++depth_;
          break;
        case '.':
          dot_qualifier_ = call_candidate_ != 0 && gap_holds_nothing(call_from_, i) ? call_candidate_ : 0;
          dot_pending_ = true;
          dot_from_ = i + 1;
          call_candidate_ = 0;
          break;
        case ')':
          if (depth_ > 0) --depth_;
          break;
        case ';':
          if (depth_ == 0) end_statement(i);
          break;
        case '=':
          out_.has_equals = true;
          break;
        default:
          break;
      }
      ++i;
    }
    end_statement(n_);
    // The token list no longer grows: the runs can point into it now.
    out_.statement_tokens.reserve(runs_.size());
    for (const auto& [first, count] : runs_) out_.statement_tokens.emplace_back(out_.tokens.data() + first, count);
    out_.has_multiple_statements = out_.statement_tokens.size() >= 2;
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kAnyNesting = static_cast<std::size_t>(-1);
  // PostgreSQL's NAMEDATALEN: a name keeps at most one byte less.
  static constexpr std::size_t kPostgresNameBytes = 64;

  bool dashes_open_comment(std::size_t at) const { return dashes_open_sql_comment(sql_, at, dialect_); }

  // Whether a backslash escapes inside the '...' opened at `at`.
  bool single_quote_escapes(std::size_t at) const {
    switch (dialect_.engine) {
      case Engine::Generic: return true;
      case Engine::Mysql: return dialect_.backslash_escapes;
      case Engine::Sqlite: return false;
      case Engine::Postgres: return !dialect_.standard_strings;
    }
    return true;
  }

  // A name byte stands right before `at` (a `U` there is no prefix).
  bool name_before(std::size_t at) const { return at > 0 && name_byte(sql_[at - 1]); }

  // The U of a U&"..." name: kept as a word, but a dot before it qualifies
  // the name it opens, not the U.
  [[gnu::noinline]] std::size_t take_unicode_prefix(std::size_t at) {
    const bool pending = dot_pending_;
    const std::size_t from = dot_from_;
    const std::size_t qualifier = dot_qualifier_;
    const std::size_t end = take_word(at);
    SqlToken& prefix = out_.tokens.back();
    prefix.qualified = false;
    prefix.qualifier_before = false;
    dot_pending_ = pending;
    dot_from_ = from;
    dot_qualifier_ = qualifier;
    return end;
  }

  // The run of name bytes that ends just before `at` starts with a digit or
  // a `$`: a number or a parameter, not a name.
  bool number_before(std::size_t at) const {
    std::size_t start = at;
    while (start > 0 && name_byte(sql_[start - 1])) --start;
    return start < at && !postgres_name_start(sql_[start]);
  }

  // The one-letter prefix of a PostgreSQL string or name opened at `at`
  // (E, B, X, or U before `&`), lower-cased; 0 for none. A prefix letter
  // right after a number is read differently by different server versions
  // (a prefix, or an error): the text is uncertain then.
  char postgres_prefix(std::size_t at) {
    std::size_t letter = at;
    if (sql_[at] == '"' || (at >= 1 && sql_[at - 1] == '&')) {
      if (at < 2 || sql_[at - 1] != '&' || (sql_[at - 2] | 0x20) != 'u') return 0;
      letter = at - 2;
    } else {
      if (at < 1) return 0;
      letter = at - 1;
      const char p = static_cast<char>(sql_[letter] | 0x20);
      if (p != 'e' && p != 'b' && p != 'x') return 0;
    }
    if (letter > 0 && name_byte(sql_[letter - 1])) {
      if (number_before(letter + 1)) out_.uncertain = true;
      return 0;
    }
    return static_cast<char>(sql_[letter] | 0x20);
  }

  // Past a PostgreSQL string constant opened at `at`. Two constants with
  // only blanks and `--` comments between them, a line break among them,
  // are one constant: the parts after the first are read by its kind (E''
  // escapes with backslashes, B'' and X'' double no quote, U&'' escapes with
  // none; a plain one escapes only without standard_conforming_strings).
  // Kept out of the main loop, as skip_quoted is.
  [[gnu::noinline]] std::size_t skip_postgres_string(std::size_t at) {
    const char prefix = postgres_prefix(at);
    const bool escapes = prefix == 'e' || (prefix == 0 && !dialect_.standard_strings);
    const bool doubles = prefix != 'b' && prefix != 'x';
    std::size_t i = at + 1;
    while (true) {
      if (doubles) {
        i = skip_quoted(i, '\'', escapes);
      } else {
        const void* close = std::memchr(sql_.data() + i, '\'', n_ - i);
        i = close ? static_cast<std::size_t>(static_cast<const char*>(close) - sql_.data()) + 1 : n_;
      }
      if (i >= n_) return n_;
      bool line_break = false;
      bool vertical_tab = false;
      const std::size_t next = postgres_gap_end(i, line_break, vertical_tab);
      if (next >= n_ || sql_[next] != '\'' || !line_break) return i;
      // Server versions differ on whether a vertical tab is a blank.
      if (vertical_tab) {
        out_.uncertain = true;
        return i;
      }
      i = next + 1;
    }
  }

  // Past the blanks and `--` comments from `i` (a comment ends at a CR or
  // LF); tells whether a line break or a vertical tab stood among them.
  std::size_t postgres_gap_end(std::size_t i, bool& line_break, bool& vertical_tab) const {
    while (i < n_) {
      const char g = sql_[i];
      if (g == ' ' || g == '\t' || g == '\f') {
        ++i;
      } else if (g == '\n' || g == '\r') {
        line_break = true;
        ++i;
      } else if (g == '\v') {
        vertical_tab = true;
        ++i;
      } else if (g == '-' && i + 1 < n_ && sql_[i + 1] == '-') {
        i = line_break_at(sql_, i + 2);
      } else {
        break;
      }
    }
    return i;
  }

  // SQLite's parameter opened by `$`, `@`, `:` or `#` at `at`: a name (with
  // `::` inside it) may go on with `(` up to the next `)` or blank, and that
  // part is the parameter's, quotes, comments and `;` included. Past the
  // parameter when it has such a part; otherwise past the sign, the name
  // then read as a word as before.
  std::size_t skip_sqlite_parameter(std::size_t at) const {
    std::size_t j = at + 1;
    std::size_t name = 0;
    while (j < n_) {
      const char c = sql_[j];
      if (name_byte(c)) {
        ++name;
        ++j;
      } else if (c == '(' && name > 0) {
        ++j;
        while (j < n_ && !is_blank(sql_[j]) && sql_[j] != ')') ++j;
        return j < n_ && sql_[j] == ')' ? j + 1 : j;
      } else if (c == ':' && j + 1 < n_ && sql_[j + 1] == ':') {
        j += 2;
      } else {
        break;
      }
    }
    return at + 1;
  }

  // A parameter's `(...)` part is masked like a string: what it holds is
  // no call, and a name before it may still be called past it. Kept out
  // of the main loop: other engines never come here.
  [[gnu::noinline]] std::size_t pass_sqlite_parameter(std::size_t at) {
    const std::size_t end = skip_sqlite_parameter(at);
    return end > at + 1 ? masked(at, end) : end;
  }

  // Gathers the word starting at `start` with the depth it stands at; a
  // word is ended by any other byte, masked constructs included. Most bytes
  // of a dump belong to words: a call per word would cost a tenth of the
  // walk, and the main loop has grown past where it is inlined unasked.
  [[gnu::always_inline]] std::size_t take_word(std::size_t start) {
    const char* const s = sql_.data();
    std::size_t i = start;
    std::uint8_t kinds = 0;
    std::uint8_t kind = class_of(s[i]);
    do {
      kinds |= kind;
      ++i;
    } while (((kind = class_of(s[i])) & kWord) != 0);
    const std::size_t length = i - start;
    std::string_view text(s + start, length);
    if (kinds & kCapital) {
      for (std::size_t k = 0; k < length; ++k) {
        const char ch = s[start + k];
        lowered_[k] = (class_of(ch) & kCapital) ? static_cast<char>(ch - 'A' + 'a') : ch;
      }
      text = std::string_view(lowered_, length);
      lowered_ += length;
    }
    const bool partial = foreign_name_byte(s[i]) || (start > 0 && foreign_name_byte(s[start - 1]));
    out_.tokens.push_back(SqlToken{text, depth_, false, false, false, false, partial});
    if (partial && dialect_.engine == Engine::Postgres) [[unlikely]] {
      keep_whole_name(start, i);
    }
    if (kinds & kLetter) {
      note_name(start, i, true);
    } else {
      // Digits alone are a number (or a number's part after its point),
      // never a name that could be called or qualified.
      call_candidate_ = 0;
      dot_pending_ = false;
    }
    return i;
  }

  void end_statement(std::size_t end) {
    const std::string_view text = text::trim_white_space(sql_.substr(statement_start_, end - statement_start_));
    if (!text.empty()) out_.statements.push_back(text);
    const std::size_t count = out_.tokens.size() - run_start_;
    if (count > 0) runs_.emplace_back(run_start_, count);
    run_start_ = out_.tokens.size();
    statement_start_ = end + 1;
    depth_ = 0;
    call_candidate_ = 0;
    dot_pending_ = false;
  }

  // Past the newline that ends the comment (the newline itself is a blank);
  // PostgreSQL also ends it at a carriage return.
  std::size_t skip_line_comment(std::size_t i) const {
    if (dialect_.engine == Engine::Postgres) {
      const std::size_t end = line_break_at(sql_, i);
      return end < n_ ? end + 1 : n_;
    }
    const void* end = std::memchr(sql_.data() + i, '\n', n_ - i);
    return end ? static_cast<std::size_t>(static_cast<const char*>(end) - sql_.data()) + 1 : n_;
  }

  std::size_t skip_block_comment(std::size_t i, std::size_t inner) const {
    return sql_block_comment_end(sql_, i, inner);
  }

  // A doubled quote stands for itself; with `backslash`, a backslash
  // escapes the next character. An unclosed string runs to the end.
  // Kept out of the main loop: inlined there, the scan of a string's bytes
  // shares its registers with the walk's own state.
  [[gnu::noinline]] std::size_t skip_quoted(std::size_t i, char quote, bool backslash) {
    const char* const s = sql_.data();
    *sentinel_ = quote;
    while (true) {
      char c;
      if (backslash) {
        while ((c = s[i]) != quote && c != '\\') ++i;
      } else {
        while ((c = s[i]) != quote) ++i;
      }
      if (i + 1 >= n_) break;
      if (c == quote && s[i + 1] != quote) {
        *sentinel_ = '\'';
        return i + 1;
      }
      i += 2;
    }
    *sentinel_ = '\'';
    return n_;
  }

  // A quoted name opened at `at` and closed by `close` (doubled, it stands
  // for itself, except for `]`); backslashes are ordinary characters. A
  // name that is a word is kept as a quoted token.
  std::size_t skip_name(std::size_t at, char close) {
    const std::size_t first = at + 1;
    std::size_t k = first;
    bool closed = false;
    while (k < n_) {
      if (sql_[k] != close) {
        ++k;
      } else if (close != ']' && k + 1 < n_ && sql_[k + 1] == close) {
        k += 2;
      } else {
        closed = true;
        ++k;
        break;
      }
    }
    if (!closed) return masked(at, n_);
    const std::string_view body = sql_.substr(first, k - 1 - first);
    char escape = 0;
    UescapeClause clause;
    if (dialect_.engine == Engine::Postgres && close == '"' && postgres_prefix(at) == 'u') {
      escape = unicode_escape_after(k, clause);
    }
    const std::size_t start = escape != 0 ? at - 2 : at;
    // A name that is no word cannot be told from any other: a call of it
    // is one no list can allow.
    const bool kept = keep_quoted_name(body, escape);
    if (dialect_.engine == Engine::Postgres && close == '"') [[unlikely]] {
      keep_postgres_quoted_name(body, escape, !kept && dot_pending_ && gap_holds_nothing(dot_from_, start));
    }
    note_name(start, k, kept);
    if (clause.end == 0) return k;
    // The clause belongs to the name: a `(` after it calls the decoded
    // name, not UESCAPE. Its words are still kept as tokens.
    const std::size_t name = call_candidate_;
    take_word(clause.word);
    if (clause.prefix != 0) take_word(clause.prefix);
    call_candidate_ = name;
    call_from_ = clause.end;
    call_name_end_ = clause.end;
    return clause.end;
  }

  // Where a UESCAPE clause read with certainty lies: its word, the E of
  // its constant (0 for none), and the end of the constant; `end` stays 0
  // when there is no such clause.
  struct UescapeClause {
    std::size_t word = 0;
    std::size_t prefix = 0;
    std::size_t end = 0;
  };

  // Past the blanks and comments from `at` as PostgreSQL reads them between
  // two tokens; a vertical tab (a blank to some server versions only) makes
  // the text uncertain.
  std::size_t postgres_blanks_end(std::size_t at) {
    std::size_t k = at;
    while (k < n_) {
      const char c = sql_[k];
      if (c == '\v') out_.uncertain = true;
      if (is_blank(c)) {
        ++k;
      } else if (c == '-' && k + 1 < n_ && sql_[k + 1] == '-') {
        k = skip_line_comment(k + 2);
      } else if (c == '/' && k + 1 < n_ && sql_[k + 1] == '*') {
        k = skip_block_comment(k + 2, kAnyNesting);
      } else {
        break;
      }
    }
    return k;
  }

  // The escape character of a U&"..." name that ends before `at`: the one
  // its UESCAPE clause names, else a backslash. The server takes the clause
  // after any blanks and comments, its character from any string constant;
  // one whose value cannot be read here exactly makes the text uncertain.
  char unicode_escape_after(std::size_t at, UescapeClause& clause) {
    std::size_t k = postgres_blanks_end(at);
    static constexpr std::string_view kWordUescape = "uescape";
    if (k + kWordUescape.size() > n_) return '\\';
    for (std::size_t m = 0; m < kWordUescape.size(); ++m) {
      if ((sql_[k + m] | 0x20) != kWordUescape[m]) return '\\';
    }
    const std::size_t word = k;
    k += kWordUescape.size();
    if (k < n_ && name_byte(sql_[k])) return '\\';
    k = postgres_blanks_end(k);
    std::size_t end = 0;
    const std::optional<std::string> character = simple_postgres_constant(k, end);
    if (character && character->size() == 1) {
      clause = UescapeClause{word, sql_[k] == '$' || sql_[k] == '\'' ? 0 : k, end};
      return (*character)[0];
    }
    out_.uncertain = true;
    return '\\';
  }

  // The value of the string constant at `at` when it is written plainly
  // enough to be read here exactly: '...' and E'...' (continued on later
  // lines or not) without a backslash that escapes, and dollar-quoted
  // bodies. `end` is set past the constant when its value is returned.
  std::optional<std::string> simple_postgres_constant(std::size_t at, std::size_t& end) const {
    if (at >= n_) return std::nullopt;
    std::size_t k = at;
    if (sql_[k] == '$') {
      std::size_t j = k + 1;
      if (j < n_ && !(sql_[j] >= '0' && sql_[j] <= '9')) {
        while (j < n_ && sql_[j] != '$' && name_byte(sql_[j])) ++j;
      }
      if (j >= n_ || sql_[j] != '$') return std::nullopt;
      const std::string_view tag = sql_.substr(k, j + 1 - k);
      const std::size_t close = sql_.find(tag, j + 1);
      if (close == std::string_view::npos) return std::nullopt;
      end = close + tag.size();
      return std::string(sql_.substr(j + 1, close - j - 1));
    }
    bool escapes = !dialect_.standard_strings;
    if ((sql_[k] | 0x20) == 'e' && k + 1 < n_ && sql_[k + 1] == '\'') {
      escapes = true;
      ++k;
    }
    if (sql_[k] != '\'') return std::nullopt;
    std::string value;
    ++k;
    while (true) {
      while (true) {
        if (k >= n_) return std::nullopt;
        const char c = sql_[k];
        if (c == '\\' && escapes) return std::nullopt;
        if (c == '\'') {
          if (k + 1 < n_ && sql_[k + 1] == '\'') {
            value += '\'';
            k += 2;
            continue;
          }
          ++k;
          break;
        }
        value += c;
        ++k;
      }
      bool line_break = false;
      bool vertical_tab = false;
      const std::size_t next = postgres_gap_end(k, line_break, vertical_tab);
      if (next >= n_ || sql_[next] != '\'' || !line_break) {
        end = k;
        return value;
      }
      if (vertical_tab) return std::nullopt;
      k = next + 1;
    }
  }

  // Keeps `body` (with `escape`, decoded as a U&"..." name) as a quoted
  // token when it spells a word.
  bool keep_quoted_name(std::string_view body, char escape) {
    if (body.empty()) return false;
    std::size_t length = 0;
    for (std::size_t k = 0; k < body.size(); ++k) {
      char ch = body[k];
      if (escape != 0 && ch == escape) {
        std::uint32_t code = 0;
        std::size_t digits = 4;
        std::size_t from = k + 1;
        if (from < body.size() && body[from] == escape) {
          ch = escape;
          k = from;
        } else {
          if (from < body.size() && body[from] == '+') {
            digits = 6;
            ++from;
          }
          if (from + digits > body.size()) return false;
          for (std::size_t d = 0; d < digits; ++d) {
            const char h = body[from + d];
            if (!is_hex(h)) return false;
            code = code * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
          }
          if (code >= 0x80) return false;
          ch = static_cast<char>(code);
          k = from + digits - 1;
        }
      }
      if ((class_of(ch) & kWord) == 0) return false;
      lowered_[length++] = (class_of(ch) & kCapital) ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    out_.tokens.push_back(SqlToken{std::string_view(lowered_, length), depth_, true});
    lowered_ += length;
    return true;
  }

  // The name a quoted PostgreSQL name stands for, as the server makes it: a
  // doubled quote is one, a U&"..." name (`escape` its escape character, 0
  // for a plain name) has its escapes decoded into UTF-8, and a name of 64
  // bytes or more is cut to the longest run of whole characters within 63.
  // None for a form not decoded here with certainty (a surrogate, a code
  // the server refuses, bytes that are no UTF-8).
  static std::optional<std::string> decode_postgres_name(std::string_view body, char escape) {
    std::string name;
    for (std::size_t k = 0; k < body.size(); ++k) {
      const char ch = body[k];
      if (ch == '"') {
        // A doubled quote; the lone closing one is not in the body.
        name += '"';
        ++k;
        continue;
      }
      if (escape == 0 || ch != escape) {
        name += ch;
        continue;
      }
      std::size_t from = k + 1;
      if (from < body.size() && body[from] == escape) {
        name += escape;
        k = from;
        continue;
      }
      std::size_t digits = 4;
      if (from < body.size() && body[from] == '+') {
        digits = 6;
        ++from;
      }
      if (from + digits > body.size()) return std::nullopt;
      std::uint32_t code = 0;
      for (std::size_t d = 0; d < digits; ++d) {
        const char h = body[from + d];
        if (!is_hex(h)) return std::nullopt;
        code = code * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
      append_utf8(name, code);
      k = from + digits - 1;
    }
    if (!text::is_valid_utf8(name)) return std::nullopt;
    if (name.size() >= kPostgresNameBytes) {
      std::size_t cut = kPostgresNameBytes - 1;
      while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
      name.resize(cut);
    }
    return name;
  }

  // Keeps the quoted name as the server names it among the names no word
  // holds; `after_dot`, a name that is no word after a dot, also among the
  // names a call may bear (it runs `(x)."fé"` as a call of the function of
  // that name). One that cannot be decoded leaves a name no look-up can
  // find.
  [[gnu::noinline]] void keep_postgres_quoted_name(std::string_view body, char escape, bool after_dot) {
    std::optional<std::string> name = decode_postgres_name(body, escape);
    if (!name) {
      out_.has_unreadable_name = true;
      if (after_dot) out_.has_unreadable_call = true;
      return;
    }
    if (after_dot) out_.exact_names_after_dots.push_back(*name);
    out_.names_beyond_words.push_back(std::move(*name));
  }

  // PostgreSQL: the unquoted name the partial word [start, end) is part of,
  // whole, as the server reads it (its ASCII letters lowered, the other
  // bytes kept, cut as a quoted name is), from the first byte that may
  // begin a name; a name several partial words share is kept once.
  [[gnu::noinline]] void keep_whole_name(std::size_t start, std::size_t end) {
    if (start < whole_name_end_) return;
    while (start > 0 && name_byte(sql_[start - 1])) --start;
    while (end < n_ && name_byte(sql_[end])) ++end;
    whole_name_end_ = end;
    while (start < end && !postgres_name_start(sql_[start])) ++start;
    if (start == end) return;
    std::string name(sql_.substr(start, end - start));
    for (char& c : name) {
      if (class_of(c) & kCapital) c = static_cast<char>(c - 'A' + 'a');
    }
    std::optional<std::string> cut = decode_postgres_name(name, 0);
    if (!cut) {
      out_.has_unreadable_name = true;
      return;
    }
    out_.names_beyond_words.push_back(std::move(*cut));
  }

  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // Only blanks and name bytes that are no word bytes stand in [from, to):
  // what follows still belongs to the name before them, as a call's `(` or
  // a qualifier's `.`.
  bool gap_holds_nothing(std::size_t from, std::size_t to) const {
    for (std::size_t k = from; k < to; ++k) {
      if (!is_blank(sql_[k]) && !foreign_name_byte(sql_[k])) return false;
    }
    return true;
  }

  // A masked construct spans [start, end): between a name and its `(` or
  // its `.` it counts as a blank, so a form the reading does not model still
  // leaves the call or the qualifier seen. Returns `end`.
  std::size_t masked(std::size_t start, std::size_t end) {
    if (call_candidate_ != 0 || dot_pending_) [[unlikely]] {
      pass_masked(start, end);
    }
    return end;
  }

  // Most constructs follow no name: the walk past one that does stays out
  // of the main loop.
  [[gnu::noinline]] void pass_masked(std::size_t start, std::size_t end) {
    if (call_candidate_ != 0) {
      if (gap_holds_nothing(call_from_, start)) {
        call_from_ = end;
      } else {
        call_candidate_ = 0;
      }
    }
    if (dot_pending_) {
      if (gap_holds_nothing(dot_from_, start)) {
        dot_from_ = end;
      } else {
        dot_pending_ = false;
      }
    }
  }

  // A `(` at `at` after the name call_candidate_ holds.
  [[gnu::noinline]] void mark_call(std::size_t at) {
    if (!gap_holds_nothing(call_from_, at)) return;
    if (call_candidate_ == kUnreadableName) {
      out_.has_unreadable_call = true;
    } else {
      SqlToken& token = out_.tokens[call_candidate_ - 1];
      token.call = true;
      token.built_in_spelling = dialect_.engine == Engine::Mysql && mysql_built_in_spelling(at);
    }
  }

  // The `(` at `at` follows the name call_candidate_ holds the way MySQL and
  // MariaDB read as their built-in's call: at once, or under IGNORE_SPACE
  // after white space alone (a comment still parts them).
  bool mysql_built_in_spelling(std::size_t at) const {
    if (call_name_end_ == at) return true;
    if (!dialect_.ignore_space || call_name_end_ > at) return false;
    for (std::size_t k = call_name_end_; k < at; ++k) {
      const char c = sql_[k];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
    }
    return true;
  }

  // The token just kept, starting at `start`, follows the pending dot.
  [[gnu::noinline]] void qualify(std::size_t start) {
    if (!gap_holds_nothing(dot_from_, start)) return;
    SqlToken& token = out_.tokens.back();
    token.qualified = true;
    token.qualifier_before =
        dot_qualifier_ != 0 && dot_qualifier_ != kUnreadableName && dot_qualifier_ == out_.tokens.size() - 1;
  }

  // The name whose token (if any) was just kept spans [start, end): it may
  // be qualified by the dot before it, and called by a `(` after it.
  void note_name(std::size_t start, std::size_t end, bool kept) {
    if (dot_pending_) [[unlikely]] {
      if (kept) qualify(start);
      dot_pending_ = false;
    }
    call_candidate_ = kept ? out_.tokens.size() : kUnreadableName;
    call_from_ = end;
    call_name_end_ = end;
  }

  // The body ends at the first exact repetition of its opening tag.
  std::size_t skip_dollar_body(std::size_t i, std::string_view tag) const {
    while (i < n_) {
      const void* found = std::memchr(sql_.data() + i, '$', n_ - i);
      if (!found) return n_;
      i = static_cast<std::size_t>(static_cast<const char*>(found) - sql_.data());
      if (sql_.substr(i, tag.size()) == tag) return i + tag.size();
      ++i;
    }
    return n_;
  }

  std::size_t n_;
  SqlDialect dialect_;
  SqlCommentBodies bodies_;
  // Inside the body of an executable comment read as SQL: its `*/` is a
  // blank that ends it.
  bool in_body_ = false;
  LexedSql out_;
  std::string_view sql_;
  char* sentinel_ = nullptr;
  char* lowered_ = nullptr;
  // Each statement's words as (first index, count) in out_.tokens.
  std::vector<std::pair<std::size_t, std::size_t>> runs_;
  std::size_t run_start_ = 0;
  std::size_t statement_start_ = 0;
  std::uint32_t depth_ = 0;
  // The last name, as its token's index + 1 (kUnreadableName for a quoted
  // name that is no word), while only blanks and masked constructs follow
  // it from call_from_ on; 0 when something else came.
  static constexpr std::size_t kUnreadableName = static_cast<std::size_t>(-1);
  std::size_t call_candidate_ = 0;
  std::size_t call_from_ = 0;
  // Where that name itself ends: a `(` there follows it at once.
  std::size_t call_name_end_ = 0;
  // A `.` came, and from dot_from_ on only blanks and masked constructs;
  // dot_qualifier_ is call_candidate_ as it stood at the dot.
  bool dot_pending_ = false;
  std::size_t dot_from_ = 0;
  std::size_t dot_qualifier_ = 0;
  // Where the last whole name kept for a partial word ends.
  std::size_t whole_name_end_ = 0;
};

}  // namespace

std::size_t executable_comment_opening(std::string_view text, std::size_t at) {
  if (at >= text.size() || text.substr(at, 2) != "/*") return 0;
  std::size_t end = at + 2;
  if (text.substr(end, 1) == "!") {
    end += 1;
  } else if (text.substr(end, 2) == "M!") {
    end += 2;
  } else {
    return 0;
  }
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return end - at;
}

std::size_t sql_block_comment_end(std::string_view text, std::size_t at, std::size_t inner) {
  const std::size_t n = text.size();
  std::size_t nesting = 1;
  while (at < n) {
    const char c = text[at];
    if (c == '/' && at + 1 < n && text[at + 1] == '*' && nesting <= inner) {
      ++nesting;
      at += 2;
    } else if (c == '*' && at + 1 < n && text[at + 1] == '/') {
      at += 2;
      if (--nesting == 0) return at;
    } else {
      ++at;
    }
  }
  return n;
}

std::size_t sql_comment_end(std::string_view text, std::size_t at, const SqlDialect& dialect) {
  using Engine = SqlDialect::Engine;
  const std::size_t n = text.size();
  if (at + 1 >= n && !(at < n && text[at] == '#')) return at;
  const Engine engine = dialect.engine;
  const auto past_line = [&](std::size_t from) {
    // PostgreSQL also ends a line comment at a carriage return.
    const std::size_t feed = engine == Engine::Postgres ? line_break_at(text, from) : std::min(text.find('\n', from), n);
    return feed >= n ? n : feed + 1;
  };
  const char c = text[at];
  if (c == '-' && text[at + 1] == '-' && dashes_open_sql_comment(text, at, dialect)) return past_line(at + 2);
  if (c == '#' && (engine == Engine::Generic || engine == Engine::Mysql)) return past_line(at + 1);
  if (c == '/' && text[at + 1] == '*') {
    std::size_t inner = static_cast<std::size_t>(-1);
    if (engine == Engine::Mysql) {
      inner = executable_comment_opening(text, at) > 0 ? 1 : 0;
    } else if (engine == Engine::Sqlite) {
      inner = 0;
    }
    return sql_block_comment_end(text, at + 2, inner);
  }
  return at;
}

void refuse_nul_in_sql(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) {
    throw validation_error("O SQL contém um caractere nulo (U+0000). Remova-o antes de executar.");
  }
}

LexedSql tokenize_sql(std::string_view sql, SqlCommentBodies bodies) {
  return tokenize_sql(sql, SqlDialect::generic(), bodies);
}

LexedSql tokenize_sql(std::string_view sql, const SqlDialect& dialect, SqlCommentBodies bodies) {
  refuse_nul_in_sql(sql);
  return Lexer(sql, dialect, bodies).run();
}

}  // namespace qv
