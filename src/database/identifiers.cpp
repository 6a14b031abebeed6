#include "database/identifiers.h"

#include "errors/app_error.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace qv {
namespace {

std::string enclose(std::string_view text, char quote) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back(quote);
  for (const char c : text) {
    if (c == quote) quoted.push_back(quote);
    quoted.push_back(c);
  }
  quoted.push_back(quote);
  return quoted;
}

}  // namespace

IdentifierQuoting identifier_quoting_for(DbEngine engine) {
  return engine == DbEngine::Mysql ? IdentifierQuoting::Mysql : IdentifierQuoting::Standard;
}

std::string quote_sql_identifier(IdentifierQuoting style, std::string_view identifier) {
  if (identifier.empty() || text::contains_nul(identifier)) throw validation_error("Identificador de banco inválido.");
  return enclose(identifier, style == IdentifierQuoting::Mysql ? '`' : '"');
}

std::string quote_qualified_table_name(IdentifierQuoting style, const std::optional<std::string>& schema,
                                       std::string_view table) {
  std::string quoted_table = quote_sql_identifier(style, table);
  if (!schema) return quoted_table;
  const std::string_view trimmed = text::trim_white_space(*schema);
  if (trimmed.empty()) return quoted_table;
  return quote_sql_identifier(style, trimmed) + "." + quoted_table;
}

std::string quote_sqlite_table_name(std::string_view table) {
  if (table.empty() || text::contains_nul(table)) throw validation_error("Nome de tabela inválido.");
  return enclose(table, '"');
}

}  // namespace qv
