// The creation text of a table or view: the server's own on MySQL and
// SQLite, rebuilt from the system catalog for a PostgreSQL table.
#include "database/catalog.h"
#include "database/catalog_query.h"
#include "database/identifiers.h"
#include "database/metadata_queue.h"
#include "errors/app_error.h"
#include "text/unicode.h"

namespace qv {
namespace {

constexpr std::string_view kAdvancedConstraintsWarning =
    "Há constraints avançadas que não foram reconstruídas nesta visualização.";
constexpr std::string_view kSqliteNoSqlWarning = "O SQLite não armazenou SQL para este objeto interno.";

constexpr std::string_view kSqliteObjectSql =
    "SELECT sql FROM sqlite_schema WHERE name = ? AND type IN ('table', 'view')";
constexpr std::string_view kPostgresViewDefinition =
    "SELECT pg_catalog.pg_get_viewdef(c.oid, true) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON "
    "n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind IN ('v', 'm')";
constexpr std::string_view kPostgresDdlColumns =
    "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), a.attnotnull, "
    "pg_catalog.pg_get_expr(ad.adbin, ad.adrelid), a.attidentity::text, a.attgenerated::text FROM "
    "pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid JOIN pg_catalog.pg_namespace n ON "
    "n.oid = c.relnamespace LEFT JOIN pg_catalog.pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum "
    "WHERE n.nspname = $1 AND c.relname = $2 AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";
constexpr std::string_view kPostgresDdlConstraints =
    "SELECT con.conname, pg_catalog.pg_get_constraintdef(con.oid, true) FROM pg_catalog.pg_constraint con JOIN "
    "pg_catalog.pg_class c ON c.oid = con.conrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE "
    "n.nspname = $1 AND c.relname = $2 AND con.contype IN ('p', 'u', 'f', 'c') ORDER BY con.conname";
constexpr std::string_view kPostgresDdlIndexes =
    "SELECT pg_catalog.pg_get_indexdef(i.indexrelid) FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class c ON c.oid "
    "= i.indrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace LEFT JOIN pg_catalog.pg_constraint con ON "
    "con.conindid = i.indexrelid WHERE n.nspname = $1 AND c.relname = $2 AND con.oid IS NULL ORDER BY "
    "i.indexrelid::regclass::text";
constexpr std::string_view kPostgresAdvancedConstraintCount =
    "SELECT COUNT(*) FROM pg_catalog.pg_constraint con JOIN pg_catalog.pg_class c ON c.oid = con.conrelid JOIN "
    "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = $2 AND con.contype NOT "
    "IN ('p', 'u', 'f', 'c')";

std::string_view without_trailing_semicolons(std::string_view text) {
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return text;
}

// The first row's value at `column` read strictly: no row is the driver's
// row-not-found failure, an unreadable value its decoding failure.
template <class Read>
auto first_row_value(const DbPool& pool, std::string_view sql, std::span<const DbParam> params,
                     const CancellationToken& cancel, bool text_protocol, Read read) {
  std::optional<decltype(read(std::declval<const DbRows&>()))> value;
  const auto take = [&](const DbRows& rows) {
    if (!value) value.emplace(read(rows));
  };
  if (text_protocol) {
    for_each_text_row(pool, sql, cancel, take);
  } else {
    for_each_row(pool, sql, params, cancel, take);
  }
  if (!value) throw DbError(DbErrorCase::RowNotFound, "no rows returned");
  return std::move(*value);
}

std::string required_text(const DbRows& rows, std::size_t column) {
  std::optional<std::string> text = rows.get_text(column);
  if (!text) throw DbError(DbErrorCase::Other, "unexpected NULL");
  return std::move(*text);
}

DbTableDdl build_postgres_table_ddl(const DbPool& pool, const std::string& schema, const std::string& table,
                                    const CancellationToken& cancel) {
  const DbParam params[] = {schema, table};
  std::vector<DbDdlColumn> columns;
  for_each_row(pool, kPostgresDdlColumns, params, cancel, [&](const DbRows& rows) {
    columns.push_back({read_text_or_empty(rows, 0), read_text_or_empty(rows, 1), read_bool(rows, 2).value_or(false),
                       read_text(rows, 3), read_text_or_empty(rows, 4), read_text_or_empty(rows, 5)});
  });
  std::vector<DbDdlConstraint> constraints;
  for_each_row(pool, kPostgresDdlConstraints, params, cancel, [&](const DbRows& rows) {
    constraints.push_back({read_text_or_empty(rows, 0), read_text_or_empty(rows, 1)});
  });
  std::vector<std::string> indexes;
  for_each_row(pool, kPostgresDdlIndexes, params, cancel, [&](const DbRows& rows) {
    if (std::optional<std::string> definition = read_text(rows, 0)) indexes.push_back(std::move(*definition));
  });
  const std::int64_t advanced = first_row_value(pool, kPostgresAdvancedConstraintCount, params, cancel, false,
                                                [](const DbRows& rows) {
                                                  const std::optional<std::int64_t> count = rows.get_i64(0);
                                                  if (!count) throw DbError(DbErrorCase::Other, "unexpected NULL");
                                                  return *count;
                                                });
  return render_create_table(schema, table, columns, constraints, indexes, advanced > 0);
}

bool object_matches(DbEngine engine, const DbSchemaObject& object, const std::optional<std::string>& schema,
                    const std::string& table) {
  if (object.name != table) return false;
  if (engine == DbEngine::Sqlite) return !schema || *schema == "main";
  return object.schema == schema;
}

}  // namespace

std::string ensure_trailing_semicolon(std::string text) {
  const std::string_view content = text::trim_end_white_space(text);
  if (content.empty() || content.back() != ';') text.push_back(';');
  return text;
}

DbTableDdl render_create_table(const std::string& schema, const std::string& table,
                               const std::vector<DbDdlColumn>& columns, const std::vector<DbDdlConstraint>& constraints,
                               const std::vector<std::string>& index_definitions, bool has_advanced_constraints) {
  const std::string reference = quote_qualified_table_name(IdentifierQuoting::Standard, schema, table);
  std::vector<std::string> lines;
  lines.reserve(columns.size() + constraints.size());
  for (const DbDdlColumn& column : columns) {
    std::string line = "  " + quote_sql_identifier(IdentifierQuoting::Standard, column.name) + " " + column.data_type;
    if (column.generated == "s") {
      if (column.default_expression) line += " GENERATED ALWAYS AS (" + *column.default_expression + ") STORED";
    } else if (column.identity == "d") {
      line += " GENERATED BY DEFAULT AS IDENTITY";
    } else if (column.identity == "a") {
      line += " GENERATED ALWAYS AS IDENTITY";
    } else if (column.default_expression) {
      line += " DEFAULT " + *column.default_expression;
    }
    if (column.not_null) line += " NOT NULL";
    lines.push_back(std::move(line));
  }
  for (const DbDdlConstraint& constraint : constraints) {
    lines.push_back("  CONSTRAINT " + quote_sql_identifier(IdentifierQuoting::Standard, constraint.name) + " " +
                    constraint.definition);
  }
  DbTableDdl ddl;
  ddl.sql = "CREATE TABLE " + reference + " (\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) ddl.sql += ",\n";
    ddl.sql += lines[i];
  }
  ddl.sql += "\n);";
  for (const std::string& definition : index_definitions) {
    ddl.sql += "\n\n";
    ddl.sql += without_trailing_semicolons(definition);
    ddl.sql += ";";
  }
  if (has_advanced_constraints) ddl.warnings.emplace_back(kAdvancedConstraintsWarning);
  return ddl;
}

DbTableDdl build_table_ddl(const DbConnection& connection, const std::optional<std::string>& schema,
                           const std::string& table, const DbSchemaObject& object, const CancellationToken& cancel) {
  const DbPool& pool = connection.pool;
  switch (pool->engine()) {
    case DbEngine::Mysql: {
      const std::string sql =
          "SHOW CREATE TABLE " + quote_qualified_table_name(IdentifierQuoting::Mysql, schema, table);
      std::string text = first_row_value(pool, sql, {}, cancel, true,
                                         [](const DbRows& rows) { return required_text(rows, 1); });
      return {ensure_trailing_semicolon(std::move(text)), {}};
    }
    case DbEngine::Sqlite: {
      const DbParam params[] = {table};
      std::optional<std::optional<std::string>> stored;
      for_each_row(pool, kSqliteObjectSql, params, cancel, [&](const DbRows& rows) {
        if (!stored) stored.emplace(rows.get_text(0));
      });
      if (stored && *stored && !text::trim_white_space(**stored).empty()) {
        return {ensure_trailing_semicolon(std::move(**stored)), {}};
      }
      return {std::string(), {std::string(kSqliteNoSqlWarning)}};
    }
    case DbEngine::Postgres: {
      const std::string schema_text = schema.value_or("public");
      if (object.kind != "view") return build_postgres_table_ddl(pool, schema_text, table, cancel);
      const DbParam params[] = {schema_text, table};
      const std::string definition = first_row_value(pool, kPostgresViewDefinition, params, cancel, false,
                                                     [](const DbRows& rows) { return required_text(rows, 0); });
      const std::string reference = quote_qualified_table_name(IdentifierQuoting::Standard, schema_text, table);
      return {"CREATE OR REPLACE VIEW " + reference + " AS\n" + std::string(without_trailing_semicolons(definition)) +
                  ";",
              {}};
    }
  }
  return {};
}

DbTableDdl read_table_ddl(DatabaseManager& manager, const DbConnectionKey& key, const std::optional<std::string>& schema,
                          const std::string& table) {
  const DbConnection connection = require_connected_database(manager, key);
  std::vector<DbSchemaObject> objects;
  {
    MetadataTurn turn = wait_metadata_queue(manager, key);
    const DbConnection current = require_connected_database(manager, key);
    objects = within_catalog_limit([&](const CancellationToken& cancel) { return query_table_list(current, cancel); });
  }
  const auto match = std::find_if(objects.begin(), objects.end(), [&](const DbSchemaObject& object) {
    return object_matches(connection.engine, object, schema, table);
  });
  if (match == objects.end()) throw validation_error("A tabela selecionada não existe mais.");
  return within_catalog_limit(
      [&](const CancellationToken& cancel) { return build_table_ddl(connection, schema, table, *match, cancel); });
}

}  // namespace qv
