#include "database/sql/lexer.h"

#include <array>
#include <cstring>
#include <utility>

#include "errors/app_error.h"
#include "text/unicode.h"

namespace qv {
namespace {

// What a byte means to the walk. Most bytes of a dump are plain or word
// bytes, so those are told apart with one table look-up.
enum ByteClass : std::uint8_t {
  kPlain = 0,
  kWord = 1,        // a-z, 0-9, _
  kCapital = 2,     // with kWord for A-Z, which lower
  kDelimiter = 4,   // a byte that starts a masked construct or changes the walk
};

constexpr std::array<std::uint8_t, 256> make_byte_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = kWord;
  for (int c = '0'; c <= '9'; ++c) classes[c] = kWord;
  classes['_'] = kWord;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] = kWord | kCapital;
  for (const unsigned char c : std::string_view("-#/*'\"`[$();=")) classes[c] = kDelimiter;
  return classes;
}

constexpr std::array<std::uint8_t, 256> kByteClasses = make_byte_classes();

std::uint8_t class_of(char c) { return kByteClasses[static_cast<unsigned char>(c)]; }

// Walks the text once. Masked constructs (strings, quoted names, comments,
// dollar bodies) read as blanks: they only end the word being gathered.
// Every other byte is seen as written; all the characters that matter are
// ASCII, so a byte walk finds the same statements and words as a walk over
// characters, and statement texts are cut at the same places.
//
// The text is copied once into the result's storage; statements and words
// are views into that copy, and only words written with capitals get a
// lowered copy of their own, after the text. The byte right after the text
// is a quote: it ends plain runs, words and strings without a bounds test
// in their loops.
class Lexer {
 public:
  Lexer(std::string_view sql, SqlCommentBodies bodies) : n_(sql.size()), bodies_(bodies) {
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
    std::size_t i = 0;
    while (true) {
      std::uint8_t kind;
      while ((kind = class_of(s[i])) == kPlain) ++i;
      if (i >= n_) break;
      if (kind != kDelimiter) {
        i = take_word(i);
        continue;
      }
      const char c = s[i];
      const bool has_next = i + 1 < n_;
      switch (c) {
        case '-':
          if (has_next && s[i + 1] == '-') {
            i = skip_line_comment(i + 2);
            continue;
          }
          break;
        case '#':
          i = skip_line_comment(i + 1);
          continue;
        case '/':
          if (has_next && s[i + 1] == '*') {
            if (!in_body_) {
              if (const std::size_t opening = executable_comment_opening(sql_, i); opening > 0) {
                out_.has_executable_comment = true;
                if (bodies_ == SqlCommentBodies::Executable) {
                  in_body_ = true;
                  i += opening;
                  continue;
                }
              }
            }
            i = skip_block_comment(i + 2);
            continue;
          }
          break;
        case '*':
          if (in_body_ && has_next && s[i + 1] == '/') {
            in_body_ = false;
            i += 2;
            continue;
          }
          break;
        case '\'':
        case '"':
        case '`':
          i = skip_quoted(i + 1, c);
          continue;
        case '[': {
          const void* end = std::memchr(s + i + 1, ']', n_ - i - 1);
          i = end ? static_cast<std::size_t>(static_cast<const char*>(end) - s) + 1 : n_;
          continue;
        }
        case '$': {
          std::size_t j = i + 1;
          while (j < n_ && (class_of(s[j]) & kWord)) ++j;
          if (j < n_ && s[j] == '$') {
            i = skip_dollar_body(j + 1, sql_.substr(i, j + 1 - i));
            continue;
          }
          // A lone `$` (a positional parameter's sign) is plain text.
          break;
        }
        case '(':
          ++depth_;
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
  // Gathers the word starting at `start` with the depth it stands at; a
  // word is ended by any other byte, masked constructs included.
  std::size_t take_word(std::size_t start) {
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
    out_.tokens.push_back(SqlToken{text, depth_});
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
  }

  // Past the newline that ends the comment (the newline itself is a blank).
  std::size_t skip_line_comment(std::size_t i) const {
    const void* end = std::memchr(sql_.data() + i, '\n', n_ - i);
    return end ? static_cast<std::size_t>(static_cast<const char*>(end) - sql_.data()) + 1 : n_;
  }

  // Block comments nest; an unclosed one runs to the end.
  std::size_t skip_block_comment(std::size_t i) const {
    std::size_t nesting = 1;
    while (i < n_) {
      const char c = sql_[i];
      if (c == '/' && i + 1 < n_ && sql_[i + 1] == '*') {
        ++nesting;
        i += 2;
      } else if (c == '*' && i + 1 < n_ && sql_[i + 1] == '/') {
        i += 2;
        if (--nesting == 0) return i;
      } else {
        ++i;
      }
    }
    return n_;
  }

  // A backslash escapes the next character and a doubled quote stands for
  // itself, in every engine's reading; an unclosed string runs to the end.
  std::size_t skip_quoted(std::size_t i, char quote) {
    const char* const s = sql_.data();
    *sentinel_ = quote;
    while (true) {
      char c;
      while ((c = s[i]) != quote && c != '\\') ++i;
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

void refuse_nul_in_sql(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) {
    throw validation_error("O SQL contém um caractere nulo (U+0000). Remova-o antes de executar.");
  }
}

LexedSql tokenize_sql(std::string_view sql, SqlCommentBodies bodies) {
  refuse_nul_in_sql(sql);
  return Lexer(sql, bodies).run();
}

}  // namespace qv
