// The lexer as it was first written: owned strings, one walk, no tables.
// Kept beside the tests as the reading the faster lexer must reproduce on
// any text.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/unicode.h"

namespace qv::reference {

struct Word {
  std::string text;
  std::uint32_t depth = 0;
};

struct Lexed {
  std::vector<std::vector<Word>> statement_words;
  std::vector<std::string> statements;
  bool has_equals = false;
};

class Lexer {
 public:
  explicit Lexer(std::string_view sql) : sql_(sql), n_(sql.size()) {}

  Lexed run() {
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
          const std::size_t end = sql_.find(']', i + 1);
          i = end == std::string_view::npos ? n_ : end + 1;
          continue;
        }
        case '$': {
          std::size_t j = i + 1;
          while (j < n_ && is_word_byte(static_cast<unsigned char>(sql_[j]))) ++j;
          if (j < n_ && sql_[j] == '$') {
            const std::size_t end = sql_.find(sql_.substr(i, j + 1 - i), j + 1);
            i = end == std::string_view::npos ? n_ : end + (j + 1 - i);
            continue;
          }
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
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  static bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }

  void flush_word(std::size_t end) {
    if (word_start_ == kNone) return;
    Word word{std::string(sql_.substr(word_start_, end - word_start_)), depth_};
    for (char& ch : word.text) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    current_.push_back(std::move(word));
    word_start_ = kNone;
  }

  void end_statement(std::size_t end) {
    const std::string_view text = text::trim_white_space(sql_.substr(statement_start_, end - statement_start_));
    if (!text.empty()) out_.statements.emplace_back(text);
    if (!current_.empty()) {
      out_.statement_words.push_back(std::move(current_));
      current_.clear();
    }
    statement_start_ = end + 1;
    depth_ = 0;
  }

  std::size_t skip_line_comment(std::size_t i) const {
    const std::size_t end = sql_.find('\n', i);
    return end == std::string_view::npos ? n_ : end + 1;
  }

  std::size_t skip_block_comment(std::size_t i) const {
    std::size_t nesting = 1;
    while (i < n_) {
      if (sql_.substr(i, 2) == "/*") {
        ++nesting;
        i += 2;
      } else if (sql_.substr(i, 2) == "*/") {
        i += 2;
        if (--nesting == 0) return i;
      } else {
        ++i;
      }
    }
    return n_;
  }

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

  std::string_view sql_;
  std::size_t n_;
  Lexed out_;
  std::vector<Word> current_;
  std::size_t word_start_ = kNone;
  std::size_t statement_start_ = 0;
  std::uint32_t depth_ = 0;
};

inline Lexed tokenize(std::string_view sql) { return Lexer(sql).run(); }

}  // namespace qv::reference
