// Fuzz target for the SQL lexer and the classifiers: any bytes must lex and
// classify without a crash, and what the lexer answers must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "database/sql/classify.h"
#include "database/sql/lexer.h"
#include "errors/app_error.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  const qv::LexedSql lexed = qv::tokenize_sql(sql);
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
  // Statement texts are pieces of the input, in order, never blank.
  std::size_t from = 0;
  for (const auto& statement : lexed.statements) {
    require(!statement.empty());
    const std::size_t found = sql.find(statement, from);
    require(found != std::string_view::npos);
    from = found + statement.size();
  }
  require(lexed.statements.size() >= lexed.statement_tokens.size());

  const qv::DbSqlClassification whole = qv::classify_sql_statements(sql);
  require(whole.statement.empty() == lexed.tokens.empty());
  try {
    const qv::DbSqlClassification run = qv::classify_for_execution(lexed);
    require(!lexed.has_multiple_statements || (run.statement == "batch" && !run.reads_only));
  } catch (const qv::AppError& refused) {
    require(lexed.has_multiple_statements && refused.kind == qv::AppErrorKind::Validation);
  }
  return 0;
}
