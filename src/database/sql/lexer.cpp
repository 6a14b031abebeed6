#include "database/sql/lexer.h"

#include <cstring>
#include <utility>

#include "text/unicode.h"

namespace qv {
namespace {

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Walks the text once. Masked constructs (strings, quoted names, comments,
// dollar bodies) read as blanks: they only end the word being gathered.
// Every other byte is seen as written; all the characters that matter are
// ASCII, so a byte walk finds the same statements and words as a walk over
// characters, and statement texts are cut at the same places.
class Lexer {
 public:
  explicit Lexer(std::string_view sql) : sql_(sql), n_(sql.size()) {}

  LexedSql run() {
    std::size_t i = 0;
    while (i < n_) {
      const unsigned char c = static_cast<unsigned char>(sql_[i]);
      if (is_word_byte(c)) {
        if (word_start_ == kNone) word_start_ = i;
        ++i;
        continue;
      }
      flush_word(i);
      const bool has_next = i + 1 < n_;
      switch (c) {
        case '-':
          if (has_next && sql_[i + 1] == '-') {
            i = skip_line_comment(i + 2);
            continue;
          }
          break;
        case '#':
          i = skip_line_comment(i + 1);
          continue;
        case '/':
          if (has_next && sql_[i + 1] == '*') {
            i = skip_block_comment(i + 2);
            continue;
          }
          break;
        case '\'':
        case '"':
        case '`':
          i = skip_quoted(i + 1, static_cast<char>(c));
          continue;
        case '[': {
          const void* end = std::memchr(sql_.data() + i + 1, ']', n_ - i - 1);
          i = end ? static_cast<std::size_t>(static_cast<const char*>(end) - sql_.data()) + 1 : n_;
          continue;
        }
        case '$': {
          std::size_t j = i + 1;
          while (j < n_ && is_word_byte(static_cast<unsigned char>(sql_[j]))) ++j;
          if (j < n_ && sql_[j] == '$') {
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
    flush_word(n_);
    end_statement(n_);
    out_.has_multiple_statements = out_.statement_tokens.size() >= 2;
    std::size_t total = 0;
    for (const auto& list : out_.statement_tokens) total += list.size();
    out_.tokens.reserve(total);
    for (const auto& list : out_.statement_tokens) out_.tokens.insert(out_.tokens.end(), list.begin(), list.end());
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void flush_word(std::size_t end) {
    if (word_start_ == kNone) return;
    SqlToken token{std::string(sql_.substr(word_start_, end - word_start_)), depth_};
    for (char& ch : token.text) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    current_.push_back(std::move(token));
    word_start_ = kNone;
  }

  void end_statement(std::size_t end) {
    const std::string_view text = text::trim_white_space(sql_.substr(statement_start_, end - statement_start_));
    if (!text.empty()) out_.statements.emplace_back(text);
    if (!current_.empty()) {
      out_.statement_tokens.push_back(std::move(current_));
      current_.clear();
    }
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
  std::size_t skip_quoted(std::size_t i, char quote) const {
    while (i < n_) {
      const char c = sql_[i];
      if (c == '\\') {
        i += i + 1 < n_ ? 2 : 1;
      } else if (c == quote) {
        if (i + 1 < n_ && sql_[i + 1] == quote) {
          i += 2;
        } else {
          return i + 1;
        }
      } else {
        ++i;
      }
    }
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

  std::string_view sql_;
  std::size_t n_;
  LexedSql out_;
  std::vector<SqlToken> current_;
  std::size_t word_start_ = kNone;
  std::size_t statement_start_ = 0;
  std::uint32_t depth_ = 0;
};

}  // namespace

LexedSql tokenize_sql(std::string_view sql) { return Lexer(sql).run(); }

}  // namespace qv
