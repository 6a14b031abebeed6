// Quoting of the identifiers the catalog writes into SQL text itself: the
// names a statement cannot take as bound parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "profiles/profile.h"

namespace qv {

// Grave accents for MySQL, double quotation marks for PostgreSQL and SQLite.
enum class IdentifierQuoting { Mysql, Standard };

IdentifierQuoting identifier_quoting_for(DbEngine engine);

// The identifier enclosed in the style's quote character with every quote
// character inside doubled. Throws the validation error "Identificador de
// banco inválido." for an empty identifier or one holding U+0000.
std::string quote_sql_identifier(IdentifierQuoting style, std::string_view identifier);

// The quoted table, prefixed by the quoted schema and "." when a schema is
// given that is not blank (it is trimmed first). Throws as above.
std::string quote_qualified_table_name(IdentifierQuoting style, const std::optional<std::string>& schema,
                                       std::string_view table);

// The same, in the engine's style.
inline std::string quote_sql_identifier(DbEngine engine, std::string_view identifier) {
  return quote_sql_identifier(identifier_quoting_for(engine), identifier);
}
inline std::string quote_table_name(DbEngine engine, const std::optional<std::string>& schema, std::string_view table) {
  return quote_qualified_table_name(identifier_quoting_for(engine), schema, table);
}

// A SQLite table name for the PRAGMA statements, which cannot bind it: in
// double quotation marks with inner ones doubled. Throws the validation
// error "Nome de tabela inválido." for an empty name or one holding U+0000.
std::string quote_sqlite_table_name(std::string_view table);

}  // namespace qv
