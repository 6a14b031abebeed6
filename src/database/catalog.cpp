// Databases, schemas, tables, routines and columns of a connected profile.
#include "database/catalog.h"

#include "database/catalog_query.h"
#include "database/identifiers.h"
#include "database/metadata_queue.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace qv {
namespace {

// The PostgreSQL statements name every table, function, operator and type
// of the server by its pg_catalog name, the way pg_dump does: a bare name
// goes through the session's search_path, where an object of the database's
// owner with the same name and a closer match (lower(name), !~~(name, name),
// a view public.pg_database ahead of pg_catalog) would be called instead.
// A simple CASE, IN and NOT IN compare with a bare = and <> too, so they are
// written out with the operator named.
constexpr std::string_view kPostgresDatabases =
    "SELECT datname FROM pg_catalog.pg_database WHERE datallowconn AND NOT datistemplate ORDER BY datname";
constexpr std::string_view kMysqlDatabases = "SHOW DATABASES";
constexpr std::string_view kPostgresSchemas =
    "SELECT n.nspname FROM pg_catalog.pg_namespace n WHERE n.nspname OPERATOR(pg_catalog.<>) 'pg_catalog' AND "
    "n.nspname OPERATOR(pg_catalog.<>) 'information_schema' AND n.nspname OPERATOR(pg_catalog.!~~) 'pg_toast%' AND "
    "n.nspname OPERATOR(pg_catalog.!~~) 'pg_temp%' AND pg_catalog.has_schema_privilege(n.oid, 'USAGE') ORDER BY "
    "n.nspname";

constexpr std::string_view kPostgresTables =
    "SELECT n.nspname, c.relname, CASE WHEN c.relkind OPERATOR(pg_catalog.=) ANY ('{v,m}'::pg_catalog.\"char\"[]) "
    "THEN 'view' ELSE 'table' END FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid "
    "OPERATOR(pg_catalog.=) c.relnamespace WHERE c.relkind OPERATOR(pg_catalog.=) ANY "
    "('{r,p,v,m}'::pg_catalog.\"char\"[]) AND n.nspname OPERATOR(pg_catalog.<>) 'pg_catalog' AND n.nspname "
    "OPERATOR(pg_catalog.<>) 'information_schema' AND n.nspname OPERATOR(pg_catalog.!~~) 'pg_toast%' AND n.nspname "
    "OPERATOR(pg_catalog.!~~) 'pg_temp%' ORDER BY n.nspname, c.relname";
constexpr std::string_view kMysqlTables =
    "SELECT table_schema, table_name, table_type FROM information_schema.tables WHERE table_schema = DATABASE() "
    "ORDER BY table_name";
constexpr std::string_view kSqliteTables =
    "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite_%' ORDER BY name";

constexpr std::string_view kPostgresRoutines =
    "SELECT ns.nspname, proc.proname, CASE WHEN proc.prokind OPERATOR(pg_catalog.=) 'p' THEN 'procedure' ELSE "
    "'function' END FROM pg_catalog.pg_proc proc JOIN pg_catalog.pg_namespace ns ON ns.oid OPERATOR(pg_catalog.=) "
    "proc.pronamespace WHERE ns.nspname OPERATOR(pg_catalog.<>) 'pg_catalog' AND ns.nspname OPERATOR(pg_catalog.<>) "
    "'information_schema' AND ns.nspname OPERATOR(pg_catalog.!~) '^pg_toast' ORDER BY ns.nspname, proc.proname";
constexpr std::string_view kMysqlRoutines =
    "SELECT routine_schema, routine_name, routine_type FROM information_schema.routines WHERE routine_schema = "
    "DATABASE() ORDER BY routine_name";

constexpr std::string_view kPostgresColumns =
    "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), a.attnotnull, "
    "pg_catalog.pg_get_expr(d.adbin, d.adrelid), COALESCE((SELECT pg_catalog.string_agg(e.enumlabel, "
    "pg_catalog.chr(31) ORDER BY e.enumsortorder) FROM pg_catalog.pg_enum e WHERE e.enumtypid OPERATOR(pg_catalog.=) "
    "a.atttypid), '') FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) "
    "a.attrelid JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace LEFT JOIN "
    "pg_catalog.pg_attrdef d ON d.adrelid OPERATOR(pg_catalog.=) a.attrelid AND d.adnum OPERATOR(pg_catalog.=) "
    "a.attnum WHERE n.nspname OPERATOR(pg_catalog.=) $1 AND c.relname OPERATOR(pg_catalog.=) $2 AND a.attnum "
    "OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped ORDER BY a.attnum";
constexpr std::string_view kMysqlColumns =
    "SELECT column_name, column_type, is_nullable, column_default FROM information_schema.columns WHERE "
    "table_schema = DATABASE() AND table_name = ? ORDER BY ordinal_position";

std::vector<std::string> collect_first_column_texts(const DbPool& pool, std::string_view sql,
                                                    const CancellationToken& cancel, bool text_protocol = false) {
  std::vector<std::string> names;
  const auto collect = [&](const DbRows& rows) {
    if (std::optional<std::string> name = read_text(rows, 0)) names.push_back(std::move(*name));
  };
  if (text_protocol) {
    for_each_text_row(pool, sql, cancel, collect);
  } else {
    for_each_row(pool, sql, {}, cancel, collect);
  }
  return names;
}

std::string ascii_lowered(std::string text) {
  for (char& c : text) c = text::ascii_lower(c);
  return text;
}

// The listing pattern: a turn of the key's queue, the connected entry, one
// read under the statement limit; the entry goes before the turn.
template <class Read>
auto read_in_turn(DatabaseManager& manager, const DbConnectionKey& key, Read read) {
  MetadataTurn turn = wait_metadata_queue(manager, key);
  const DbConnection connection = require_connected_database(manager, key);
  return within_catalog_limit([&](const CancellationToken& cancel) { return read(connection, cancel); });
}

}  // namespace

std::vector<std::string> query_database_names(const DbConnection& connection, const CancellationToken& cancel) {
  switch (connection.pool->engine()) {
    case DbEngine::Postgres: return collect_first_column_texts(connection.pool, kPostgresDatabases, cancel);
    case DbEngine::Mysql: return collect_first_column_texts(connection.pool, kMysqlDatabases, cancel, true);
    case DbEngine::Sqlite: return {connection.database};
  }
  return {};
}

std::vector<std::string> query_schema_names(const DbConnection& connection, const CancellationToken& cancel) {
  switch (connection.pool->engine()) {
    case DbEngine::Postgres: return collect_first_column_texts(connection.pool, kPostgresSchemas, cancel);
    case DbEngine::Mysql:
      if (connection.database.empty()) return {};
      return {connection.database};
    case DbEngine::Sqlite: return {"main"};
  }
  return {};
}

std::string classify_object_kind(std::string_view type_text) {
  return ascii_lowered(std::string(type_text)).find("view") != std::string::npos ? "view" : "table";
}

std::vector<DbSchemaObject> query_table_list(const DbConnection& connection, const CancellationToken& cancel) {
  std::vector<DbSchemaObject> objects;
  const DbEngine engine = connection.pool->engine();
  const std::string_view sql =
      engine == DbEngine::Postgres ? kPostgresTables : engine == DbEngine::Mysql ? kMysqlTables : kSqliteTables;
  for_each_row(connection.pool, sql, {}, cancel, [&](const DbRows& rows) {
    if (engine == DbEngine::Sqlite) {
      objects.push_back({std::nullopt, read_text_or_empty(rows, 0), classify_object_kind(read_text_or_empty(rows, 1))});
    } else {
      objects.push_back(
          {read_text(rows, 0), read_text_or_empty(rows, 1), classify_object_kind(read_text_or_empty(rows, 2))});
    }
  });
  return objects;
}

std::vector<DbSchemaObject> query_routine_list(const DbConnection& connection, const CancellationToken& cancel) {
  const DbEngine engine = connection.pool->engine();
  if (engine == DbEngine::Sqlite) return {};
  std::vector<DbSchemaObject> routines;
  for_each_row(connection.pool, engine == DbEngine::Postgres ? kPostgresRoutines : kMysqlRoutines, {}, cancel,
               [&](const DbRows& rows) {
                 const std::optional<std::string> kind = read_text(rows, 2);
                 routines.push_back(
                     {read_text(rows, 0), read_text_or_empty(rows, 1), kind ? ascii_lowered(*kind) : "routine"});
               });
  return routines;
}

std::vector<std::string> list_databases(DatabaseManager& manager, const DbConnectionKey& key) {
  return read_in_turn(manager, key, query_database_names);
}

std::vector<std::string> list_database_schemas(DatabaseManager& manager, const DbConnectionKey& key) {
  return read_in_turn(manager, key, query_schema_names);
}

std::vector<DbSchemaObject> list_database_tables(DatabaseManager& manager, const DbConnectionKey& key) {
  return read_in_turn(manager, key, query_table_list);
}

std::vector<DbSchemaObject> list_database_routines(DatabaseManager& manager, const DbConnectionKey& key) {
  return read_in_turn(manager, key, query_routine_list);
}

std::string_view postgres_columns_sql() { return kPostgresColumns; }

DbColumn read_postgres_column(const DbRows& rows) {
  return {read_text_or_empty(rows, 0), read_text_or_empty(rows, 1), !read_bool(rows, 2).value_or(false),
          read_text(rows, 3), split_unit_separated(read_text_or_empty(rows, 4))};
}

std::vector<DbColumn> query_table_columns(const DbConnection& connection, const std::optional<std::string>& schema,
                                          const std::string& table, const CancellationToken& cancel) {
  std::vector<DbColumn> columns;
  switch (connection.pool->engine()) {
    case DbEngine::Postgres: {
      const DbParam params[] = {schema.value_or(std::string(kPostgresSchemaWhenNone)), table};
      for_each_row(connection.pool, kPostgresColumns, params, cancel,
                   [&](const DbRows& rows) { columns.push_back(read_postgres_column(rows)); });
      break;
    }
    case DbEngine::Mysql: {
      const DbParam params[] = {table};
      for_each_row(connection.pool, kMysqlColumns, params, cancel, [&](const DbRows& rows) {
        const std::optional<std::string> type = read_text(rows, 1);
        columns.push_back({read_text_or_empty(rows, 0), type.value_or(std::string()), read_text(rows, 2) == "YES",
                           read_text(rows, 3), type ? parse_mysql_enum_values(*type) : std::vector<std::string>{}});
      });
      break;
    }
    case DbEngine::Sqlite: {
      const std::string sql = "PRAGMA table_info(" + quote_sqlite_table_name(table) + ")";
      for_each_row(connection.pool, sql, {}, cancel, [&](const DbRows& rows) {
        const auto read = [&](std::string_view name) -> std::optional<std::string> {
          const auto column = result_column(rows, name);
          return column ? read_text(rows, *column) : std::nullopt;
        };
        const auto notnull_column = result_column(rows, "notnull");
        const std::optional<std::int64_t> notnull = notnull_column ? read_i64(rows, *notnull_column) : std::nullopt;
        columns.push_back({read("name").value_or(std::string()), read("type").value_or(std::string()),
                           notnull.value_or(0) == 0, read("dflt_value"), {}});
      });
      break;
    }
  }
  return columns;
}

std::vector<DbColumn> list_table_columns(DatabaseManager& manager, const DbConnectionKey& key, const std::string& table,
                                         const std::optional<std::string>& schema, const CancellationToken* abandon) {
  const DbConnection connection = require_connected_database(manager, key);
  return within_catalog_limit(
      [&](const CancellationToken& cancel) { return query_table_columns(connection, schema, table, cancel); }, abandon);
}

std::vector<std::string> parse_mysql_enum_values(std::string_view column_type) {
  const std::string_view trimmed = text::trim_white_space(column_type);
  if (trimmed.size() < 6 || !text::equals_ignoring_ascii_case(trimmed.substr(0, 4), "enum") || trimmed[4] != '(' ||
      trimmed.back() != ')') {
    return {};
  }
  const std::string_view body = trimmed.substr(5, trimmed.size() - 6);
  std::vector<std::string> labels;
  std::size_t at = 0;
  const auto skip_white_space = [&] { at = body.size() - text::trim_start_white_space(body.substr(at)).size(); };
  for (;;) {
    // Between items: white space and commas.
    for (;;) {
      skip_white_space();
      if (at < body.size() && body[at] == ',') {
        ++at;
        continue;
      }
      break;
    }
    if (at == body.size()) return labels;
    if (body[at] != '\'') return {};
    ++at;
    std::string label;
    for (;;) {
      if (at == body.size()) return {};
      const char c = body[at++];
      if (c == '\\') {
        if (at == body.size()) return {};
        label.push_back(body[at++]);
      } else if (c == '\'') {
        if (at < body.size() && body[at] == '\'') {
          label.push_back('\'');
          ++at;
        } else {
          break;
        }
      } else {
        label.push_back(c);
      }
    }
    labels.push_back(std::move(label));
    skip_white_space();
    if (at == body.size()) return labels;
    if (body[at] != ',') return {};
    ++at;
  }
}

}  // namespace qv
