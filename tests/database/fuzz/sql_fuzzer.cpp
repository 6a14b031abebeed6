// Fuzz target for the SQL lexer, the classifiers, the reading of function
// calls and script splitting: any bytes must lex and classify without a
// crash, what the lexer answers must hold together, and a script's
// statements must lie in order on character boundaries with lines and
// columns that match the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "database/script/sql_script.h"
#include "database/sql/classify.h"
#include "database/sql/functions.h"
#include "database/sql/lexer.h"
#include "errors/app_error.h"
#include "text/utf8.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

bool is_word(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool on_boundary(std::string_view text, std::uint64_t offset) {
  return offset == text.size() || (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80);
}

// Every engine's reading, with the settings that change it.
constexpr qv::SqlDialect kDialects[] = {
    qv::SqlDialect::generic(),         qv::SqlDialect::postgres(true),     qv::SqlDialect::postgres(false),
    qv::SqlDialect::mysql(true, false), qv::SqlDialect::mysql(false, false), qv::SqlDialect::mysql(true, true),
    qv::SqlDialect::mysql(false, true), qv::SqlDialect::sqlite(),
};

// The classification a statement's own text gets in the reading `bodies`.
qv::DbSqlClassification classify_own(std::string_view text, qv::SqlCommentBodies bodies,
                                     const qv::SqlDialect& dialect) {
  const qv::LexedSql own = qv::tokenize_sql(text, dialect, bodies);
  qv::DbSqlClassification classification = qv::classify_sql_statement(own.tokens, own.has_equals);
  qv::apply_reading_certainty(classification, own);
  // A text read without certainty is never a read.
  require(!classification.uncertain || !classification.reads_only);
  if (bodies == qv::SqlCommentBodies::Masked || !own.has_executable_comment) return classification;
  const qv::LexedSql skipped = qv::tokenize_sql(text, dialect);
  qv::DbSqlClassification skipped_classification = qv::classify_sql_statement(skipped.tokens, skipped.has_equals);
  qv::apply_reading_certainty(skipped_classification, skipped);
  return qv::classify_either_reading(classification, skipped_classification);
}

void check_script(std::string_view bytes, qv::SqlCommentBodies bodies,
                  const qv::SqlDialect& dialect = qv::SqlDialect::generic()) {
  // Scripts arrive as JSON strings, so always as valid UTF-8.
  const std::string sql = qv::text::utf8_lossy(bytes);
  qv::DbScriptPlan plan;
  try {
    plan = qv::prepare_sql_script(sql, bodies, dialect);
  } catch (const qv::AppError& refused) {
    require(refused.kind == qv::AppErrorKind::Validation);
    return;
  }
  require(plan.statement_count == plan.statements.size());
  require(plan.statement_count >= 1 && plan.statement_count <= qv::kSqlScriptMaxStatements);
  require(plan.has_writes == !plan.reads_only);
  std::uint64_t previous_end = 0;
  std::uint64_t index = 0;
  for (const qv::DbScriptStatement& statement : plan.statements) {
    require(statement.index == ++index);
    require(statement.start_offset >= previous_end);
    require(statement.start_offset < statement.end_offset && statement.end_offset <= sql.size());
    require(on_boundary(sql, statement.start_offset) && on_boundary(sql, statement.end_offset));
    require(!statement.classification.statement.empty());
    // What the plan says of a statement is what its own text classifies as.
    require(classify_own(std::string_view(sql).substr(statement.start_offset,
                                                      statement.end_offset - statement.start_offset),
                         bodies, dialect) == statement.classification);
    const qv::SqlLineColumn start = qv::sql_line_column(sql, statement.start_offset);
    const qv::SqlLineColumn end = qv::sql_line_column(sql, statement.end_offset);
    require(start.line == statement.start_line && start.column == statement.start_column);
    require(end.line == statement.end_line && end.column == statement.end_column);
    // The line and column point back at the same byte.
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < statement.start_offset; ++i) {
      if (sql[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    require(line == statement.start_line);
    const std::string_view before = std::string_view(sql).substr(line_start, statement.start_offset - line_start);
    require(qv::text::scalar_count(before) + 1 == statement.start_column);
    previous_end = statement.end_offset;
  }
}

void check_lexed(std::string_view sql, const qv::LexedSql& lexed) {
  require(lexed.has_multiple_statements == (lexed.statement_tokens.size() >= 2));
  std::size_t at = 0;
  for (const auto& list : lexed.statement_tokens) {
    require(!list.empty());
    for (const auto& token : list) {
      require(at < lexed.tokens.size() && lexed.tokens[at] == token);
      require(is_word(token.text));
      ++at;
    }
  }
  require(at == lexed.tokens.size());
  // A qualifier read as the token before a name stands before it.
  for (std::size_t i = 0; i < lexed.tokens.size(); ++i) {
    require(!lexed.tokens[i].qualifier_before || (lexed.tokens[i].qualified && i > 0));
  }
  // Statement texts are pieces of the input, in order, never blank.
  std::size_t from = 0;
  for (const auto& statement : lexed.statements) {
    require(!statement.empty());
    const std::size_t found = sql.find(statement, from);
    require(found != std::string_view::npos);
    from = found + statement.size();
  }
  require(lexed.statements.size() >= lexed.statement_tokens.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  if (sql.find('\0') != std::string_view::npos) {
    // Text holding U+0000 is refused by every reading, never lexed.
    for (const auto bodies : {qv::SqlCommentBodies::Masked, qv::SqlCommentBodies::Executable}) {
      try {
        qv::tokenize_sql(sql, bodies);
        std::abort();
      } catch (const qv::AppError& refused) {
        require(refused.kind == qv::AppErrorKind::Validation);
      }
    }
    check_script(sql, qv::SqlCommentBodies::Masked);
    return 0;
  }
  const qv::LexedSql lexed = qv::tokenize_sql(sql);
  check_lexed(sql, lexed);
  const qv::LexedSql bodies_run = qv::tokenize_sql(sql, qv::SqlCommentBodies::Executable);
  check_lexed(sql, bodies_run);
  require(bodies_run.has_executable_comment == lexed.has_executable_comment);
  // Without an executable comment both readings are the same.
  if (!lexed.has_executable_comment) {
    require(bodies_run.statements == lexed.statements && bodies_run.tokens == lexed.tokens);
  }

  const qv::DbSqlClassification whole = qv::classify_sql_statements(sql);
  require(whole.statement.empty() == lexed.tokens.empty());
  try {
    const qv::DbSqlClassification run = qv::classify_for_execution(lexed);
    require(!lexed.has_multiple_statements || (run.statement == "batch" && !run.reads_only));
  } catch (const qv::AppError& refused) {
    require(lexed.has_multiple_statements && refused.kind == qv::AppErrorKind::Validation);
  }
  check_script(sql, qv::SqlCommentBodies::Masked);
  check_script(sql, qv::SqlCommentBodies::Executable);

  for (const qv::SqlDialect& dialect : kDialects) {
    const qv::LexedSql read = qv::tokenize_sql(sql, dialect);
    check_lexed(sql, read);
    const qv::LexedSql run = qv::tokenize_sql(sql, dialect, qv::SqlCommentBodies::Executable);
    check_lexed(sql, run);
    // Only the readings that know executable comments find them.
    const bool knows =
        dialect.engine == qv::SqlDialect::Engine::Generic || dialect.engine == qv::SqlDialect::Engine::Mysql;
    require(knows || (!read.has_executable_comment && run.tokens == read.tokens));
    if (!read.has_executable_comment) require(run.statements == read.statements && run.tokens == read.tokens);
    (void)qv::sql_calls_only_listed_functions(read, dialect.engine);
    (void)qv::sql_calls_only_listed_functions(run, dialect.engine);
    const qv::DbSqlClassification summed = qv::classify_sql_statements(sql, dialect);
    if (!read.has_executable_comment) require(summed.statement.empty() == read.tokens.empty());
    const bool mysql = dialect.engine == qv::SqlDialect::Engine::Mysql;
    check_script(sql, mysql ? qv::SqlCommentBodies::Executable : qv::SqlCommentBodies::Masked, dialect);
  }
  return 0;
}
