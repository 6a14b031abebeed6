#include "database/script/sql_script.h"

#include <chrono>
#include <string>

#include "database/sql/lexer.h"
#include "errors/app_error.h"
#include "text/unicode.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t whole_ms_since(Clock::time_point start) {
  const Clock::time_point now = Clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

bool is_tag_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The scalar at `at` and its width; an invalid byte counts as one
// non-space character of width one.
char32_t scalar_at(std::string_view text, std::size_t at, std::size_t& width) {
  const auto lead = static_cast<unsigned char>(text[at]);
  width = 1;
  if (lead < 0x80) return lead;
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return 0xFFFD;
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0xFFFD;
    value = (value << 6) | (next & 0x3F);
  }
  width = length;
  return value;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Past the end of a quoted text opened just before `at` by `quote`: a
// backslash escapes the next character, a doubled quote stands for itself.
std::size_t skip_quoted(std::string_view text, std::size_t at, char quote) {
  while (at < text.size()) {
    const char c = text[at];
    if (c == '\\') {
      at += 2;
    } else if (c == quote) {
      if (at + 1 < text.size() && text[at + 1] == quote) {
        at += 2;
      } else {
        return at + 1;
      }
    } else {
      ++at;
    }
  }
  return text.size();
}

std::size_t skip_bracketed(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    if (text[at] == ']') {
      if (at + 1 < text.size() && text[at + 1] == ']') {
        at += 2;
        continue;
      }
      return at + 1;
    }
    ++at;
  }
  return text.size();
}

// Past the "*/" that closes a block comment whose "/*" ends just before
// `at`; comments nest.
std::size_t skip_block_comment(std::string_view text, std::size_t at, std::size_t end) {
  std::size_t depth = 1;
  while (at < end) {
    if (at + 1 < end && text[at] == '/' && text[at + 1] == '*') {
      ++depth;
      at += 2;
    } else if (at + 1 < end && text[at] == '*' && text[at + 1] == '/') {
      at += 2;
      if (--depth == 0) return at;
    } else {
      ++at;
    }
  }
  return end;
}

// Past the next line feed before `end`, or `end`.
std::size_t skip_line_comment(std::string_view text, std::size_t at, std::size_t end) {
  const std::size_t feed = text.substr(0, end).find('\n', at);
  return feed == std::string_view::npos ? end : feed + 1;
}

// The length of a dollar tag ("$$", "$body$") starting at `at`, or 0 when
// the "$" there opens none.
std::size_t dollar_tag_length(std::string_view text, std::size_t at) {
  std::size_t next = at + 1;
  while (next < text.size() && is_tag_byte(text[next])) ++next;
  if (next < text.size() && text[next] == '$') return next - at + 1;
  return 0;
}

DbSqlClassification classify_piece(std::string_view piece, SqlCommentBodies bodies, const SqlDialect& dialect) {
  const LexedSql lexed = tokenize_sql(piece, dialect, bodies);
  DbSqlClassification classification = classify_sql_statement(lexed.tokens, lexed.has_equals);
  apply_reading_certainty(classification, lexed);
  if (bodies == SqlCommentBodies::Masked || !lexed.has_executable_comment) return classification;
  const LexedSql skipped = tokenize_sql(piece, dialect);
  DbSqlClassification skipped_classification = classify_sql_statement(skipped.tokens, skipped.has_equals);
  apply_reading_certainty(skipped_classification, skipped);
  return classify_either_reading(classification, skipped_classification);
}

struct Piece {
  std::size_t start = 0;
  std::size_t end = 0;
  DbSqlClassification classification;
};

// Cuts the script at every ";" outside quoted text, names, comments,
// dollar-quoted bodies and parentheses, keeping the pieces that hold a
// statement word. The ";" belongs to the piece it ends. With the bodies of
// executable comments read as SQL, their ";" cut too. All the characters
// that matter are ASCII, so the walk goes over bytes: a byte of a longer
// character never equals one of them.
std::vector<Piece> split_script(std::string_view text, SqlCommentBodies bodies, const SqlDialect& dialect) {
  std::vector<Piece> kept;
  std::size_t piece_start = 0;
  std::size_t depth = 0;
  bool in_body = false;
  const auto close_piece = [&](std::size_t end) {
    if (end > piece_start) {
      DbSqlClassification classification =
          classify_piece(text.substr(piece_start, end - piece_start), bodies, dialect);
      if (!classification.statement.empty()) kept.push_back(Piece{piece_start, end, std::move(classification)});
    }
    piece_start = end;
    depth = 0;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    const bool has_next = at + 1 < text.size();
    if (c == '-' && has_next && text[at + 1] == '-') {
      at = skip_line_comment(text, at + 2, text.size());
    } else if (c == '/' && has_next && text[at + 1] == '*') {
      const std::size_t opening =
          bodies == SqlCommentBodies::Executable && !in_body ? executable_comment_opening(text, at) : 0;
      in_body = in_body || opening > 0;
      at = opening > 0 ? at + opening : skip_block_comment(text, at + 2, text.size());
    } else if (c == '*' && has_next && text[at + 1] == '/' && in_body) {
      in_body = false;
      at += 2;
    } else if (c == '#') {
      at = skip_line_comment(text, at + 1, text.size());
    } else if (c == '$') {
      if (const std::size_t tag_length = dollar_tag_length(text, at); tag_length > 0) {
        const std::string_view tag = text.substr(at, tag_length);
        const std::size_t close = text.find(tag, at + tag_length);
        at = close == std::string_view::npos ? text.size() : close + tag_length;
      } else {
        ++at;
      }
    } else if (c == '\'' || c == '"' || c == '`') {
      at = skip_quoted(text, at + 1, c);
    } else if (c == '[') {
      at = skip_bracketed(text, at + 1);
    } else if (c == '(') {
      ++depth;
      ++at;
    } else if (c == ')') {
      if (depth > 0) --depth;
      ++at;
    } else if (c == ';' && depth == 0) {
      close_piece(at + 1);
      ++at;
    } else {
      ++at;
    }
  }
  close_piece(text.size());
  return kept;
}

// Lines and columns of increasing offsets, counted in one pass.
class LineColumnCursor {
 public:
  explicit LineColumnCursor(std::string_view text) : text_(text) {}

  SqlLineColumn at(std::size_t offset) {
    for (; offset_ < offset; ++offset_) {
      const char c = text_[offset_];
      if (c == '\n') {
        ++position_.line;
        position_.column = 1;
      } else if (!is_continuation_byte(c)) {
        ++position_.column;
      }
    }
    return position_;
  }

 private:
  std::string_view text_;
  std::size_t offset_ = 0;
  SqlLineColumn position_;
};

}  // namespace

SqlLineColumn sql_line_column(std::string_view text, std::size_t offset) {
  return LineColumnCursor(text).at(std::min(offset, text.size()));
}

std::size_t skip_sql_leading_trivia(std::string_view text, std::size_t start, std::size_t end,
                                    SqlCommentBodies bodies, const SqlDialect& dialect) {
  end = std::min(end, text.size());
  const std::string_view piece = text.substr(0, end);
  const bool knows_bodies =
      dialect.engine == SqlDialect::Engine::Generic || dialect.engine == SqlDialect::Engine::Mysql;
  std::size_t at = start;
  while (at < end) {
    if (bodies == SqlCommentBodies::Executable && knows_bodies && executable_comment_opening(piece, at) > 0) return at;
    if (const std::size_t past = sql_comment_end(piece, at, dialect); past != at) {
      at = past;
      continue;
    }
    std::size_t width = 1;
    if (!text::is_white_space(scalar_at(text, at, width))) return at;
    at += width;
  }
  return end;
}

DbScriptPlan prepare_sql_script(std::string_view sql, SqlCommentBodies bodies, const SqlDialect& dialect) {
  if (text::trim_white_space(sql).empty()) throw validation_error("Escreva um script SQL para executar.");
  if (sql.size() > kSqlScriptMaxBytes) throw validation_error("O script ultrapassa o limite de 2 MiB.");

  DbScriptPlan plan;
  const Clock::time_point split_start = Clock::now();
  std::vector<Piece> pieces = split_script(sql, bodies, dialect);
  plan.parse_ms = whole_ms_since(split_start);
  if (pieces.empty()) throw validation_error("O script não contém instruções SQL executáveis.");
  if (pieces.size() > kSqlScriptMaxStatements) {
    throw validation_error("O script contém mais de 500 instruções. Divida-o em partes menores.");
  }

  const Clock::time_point classify_start = Clock::now();
  LineColumnCursor cursor(sql);
  plan.statements.reserve(pieces.size());
  for (Piece& piece : pieces) {
    DbScriptStatement statement;
    statement.index = plan.statements.size() + 1;
    statement.start_offset = skip_sql_leading_trivia(sql, piece.start, piece.end, bodies, dialect);
    statement.end_offset = piece.end;
    const SqlLineColumn start = cursor.at(statement.start_offset);
    const SqlLineColumn end = cursor.at(statement.end_offset);
    statement.start_line = start.line;
    statement.start_column = start.column;
    statement.end_line = end.line;
    statement.end_column = end.column;
    // The skipped lead is blanks and comments only, which the lexer reads as
    // nothing: the piece's classification is the statement's.
    statement.classification = std::move(piece.classification);
    plan.reads_only = plan.reads_only && statement.classification.reads_only;
    plan.dangerous = plan.dangerous || statement.classification.dangerous;
    if (is_transaction_control_verb(statement.classification.statement)) ++plan.transaction_control;
    plan.statements.push_back(std::move(statement));
  }
  plan.classify_ms = whole_ms_since(classify_start);
  plan.statement_count = plan.statements.size();
  plan.has_writes = !plan.reads_only;
  return plan;
}

}  // namespace qv
