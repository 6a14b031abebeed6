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
// Every function, operator, type and table by its pg_catalog name (see the
// catalog's listings for why).
// pg_get_viewdef reads the view's rule with a query of its own, whose bare =
// the session's search_path resolves. pg_catalog, searched first when the
// path does not name it, may have been put after another schema: then, for
// this one statement, it goes first (set_config's local value ends with the
// statement's transaction). The rest of the path stays, so the definition
// names what it names today. The function's argument waits for that step
// through `path.value`.
constexpr std::string_view kPostgresViewDefinition =
    "WITH path AS MATERIALIZED (SELECT CASE WHEN pg_catalog.array_position(pg_catalog.current_schemas(false), "
    "'pg_catalog') OPERATOR(pg_catalog.>) 1 THEN pg_catalog.set_config('search_path', pg_catalog.format('pg_catalog, "
    "%s', pg_catalog.current_setting('search_path')), true) ELSE '' END AS value) SELECT "
    "pg_catalog.pg_get_viewdef(CASE WHEN path.value IS NULL THEN NULL ELSE c.oid END, true) FROM path, "
    "pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace WHERE "
    "n.nspname OPERATOR(pg_catalog.=) $1 AND c.relname OPERATOR(pg_catalog.=) $2 AND c.relkind "
    "OPERATOR(pg_catalog.=) ANY ('{v,m}'::pg_catalog.\"char\"[])";
constexpr std::string_view kPostgresDdlColumns =
    "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), a.attnotnull, "
    "pg_catalog.pg_get_expr(ad.adbin, ad.adrelid), a.attidentity::pg_catalog.text, a.attgenerated::pg_catalog.text "
    "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) a.attrelid JOIN "
    "pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace LEFT JOIN pg_catalog.pg_attrdef ad ON "
    "ad.adrelid OPERATOR(pg_catalog.=) a.attrelid AND ad.adnum OPERATOR(pg_catalog.=) a.attnum WHERE n.nspname "
    "OPERATOR(pg_catalog.=) $1 AND c.relname OPERATOR(pg_catalog.=) $2 AND a.attnum OPERATOR(pg_catalog.>) 0 AND NOT "
    "a.attisdropped ORDER BY a.attnum";
constexpr std::string_view kPostgresDdlConstraints =
    "SELECT con.conname, pg_catalog.pg_get_constraintdef(con.oid, true) FROM pg_catalog.pg_constraint con JOIN "
    "pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) con.conrelid JOIN pg_catalog.pg_namespace n ON n.oid "
    "OPERATOR(pg_catalog.=) c.relnamespace WHERE n.nspname OPERATOR(pg_catalog.=) $1 AND c.relname "
    "OPERATOR(pg_catalog.=) $2 AND con.contype OPERATOR(pg_catalog.=) ANY ('{p,u,f,c}'::pg_catalog.\"char\"[]) "
    "ORDER BY con.conname";
constexpr std::string_view kPostgresDdlIndexes =
    "SELECT pg_catalog.pg_get_indexdef(i.indexrelid) FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class c ON c.oid "
    "OPERATOR(pg_catalog.=) i.indrelid JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace "
    "LEFT JOIN pg_catalog.pg_constraint con ON con.conindid OPERATOR(pg_catalog.=) i.indexrelid WHERE n.nspname "
    "OPERATOR(pg_catalog.=) $1 AND c.relname OPERATOR(pg_catalog.=) $2 AND con.oid IS NULL ORDER BY "
    "i.indexrelid::pg_catalog.regclass::pg_catalog.text";
constexpr std::string_view kPostgresAdvancedConstraintCount =
    "SELECT pg_catalog.count(*) FROM pg_catalog.pg_constraint con JOIN pg_catalog.pg_class c ON c.oid "
    "OPERATOR(pg_catalog.=) con.conrelid JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) "
    "c.relnamespace WHERE n.nspname OPERATOR(pg_catalog.=) $1 AND c.relname OPERATOR(pg_catalog.=) $2 AND "
    "con.contype OPERATOR(pg_catalog.<>) ALL ('{p,u,f,c}'::pg_catalog.\"char\"[])";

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
