// The completion catalog of the SQL editor: schemas, tables and views with
// their columns, and routines, read in three queue turns.
#include <chrono>
#include <map>

#include "database/catalog.h"
#include "database/catalog_query.h"
#include "database/metadata_queue.h"
#include "runtime/deadline.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// Every function, operator, type and table by its pg_catalog name (see the
// catalog's listings for why).
constexpr std::string_view kPostgresObjects =
    "SELECT n.nspname, c.relname, CASE WHEN c.relkind OPERATOR(pg_catalog.=) ANY ('{v,m}'::pg_catalog.\"char\"[]) "
    "THEN 'view' ELSE 'table' END, a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), NOT a.attnotnull "
    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace LEFT "
    "JOIN pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) c.oid AND a.attnum OPERATOR(pg_catalog.>) 0 "
    "AND NOT a.attisdropped WHERE c.relkind OPERATOR(pg_catalog.=) ANY ('{r,p,v,m}'::pg_catalog.\"char\"[]) AND "
    "n.nspname OPERATOR(pg_catalog.<>) 'pg_catalog' AND n.nspname OPERATOR(pg_catalog.<>) 'information_schema' AND "
    "n.nspname OPERATOR(pg_catalog.!~~) 'pg_toast%' AND n.nspname OPERATOR(pg_catalog.!~~) 'pg_temp%' AND "
    "($1::pg_catalog.text IS NULL OR n.nspname OPERATOR(pg_catalog.=) $1) ORDER BY n.nspname, c.relname, a.attnum";
constexpr std::string_view kMysqlObjects =
    "SELECT t.table_schema, t.table_name, t.table_type, c.column_name, c.column_type, c.is_nullable FROM "
    "information_schema.tables t LEFT JOIN information_schema.columns c ON c.table_schema = t.table_schema AND "
    "c.table_name = t.table_name WHERE t.table_schema = DATABASE() ORDER BY t.table_name, c.ordinal_position";
// The pragma's table named in the temp schema, where it answers too: a bare
// name would read a table of that name that the file holds instead (a file
// has no objects in temp).
constexpr std::string_view kSqliteObjects =
    "SELECT m.name, m.type, p.name, p.type, NOT p.[notnull] FROM sqlite_master m LEFT JOIN "
    "temp.pragma_table_info(m.name) p WHERE m.type IN ('table', 'view') AND m.name NOT LIKE 'sqlite_%' ORDER BY "
    "m.name, p.cid";

// One read of the catalog in its own queue turn, under the statement limit,
// recorded as `span` with the number of items it gave.
template <class Read>
auto timed_read(DatabaseManager& manager, const DbConnectionKey& key, std::string_view span, Clock::time_point& start,
                Read read) {
  auto items = [&] {
    MetadataTurn turn = wait_metadata_queue(manager, key);
    const DbConnection connection = require_connected_database(manager, key);
    return within_catalog_limit([&](const CancellationToken& cancel) { return read(connection, cancel); });
  }();
  manager.performance->record(span, elapsed_ms(start), items.size(), 1, 1);
  start = Clock::now();
  return items;
}

}  // namespace

std::vector<DbCompletionObject> query_completion_objects(const DbConnection& connection, const std::string& database,
                                                         const std::optional<std::string>& schema,
                                                         const CancellationToken& cancel) {
  const DbEngine engine = connection.pool->engine();
  if (engine == DbEngine::Mysql && database.empty()) return {};
  // Objects in byte order of (schema, name), whatever the server's collation.
  std::map<std::pair<std::string, std::string>, DbCompletionObject> grouped;
  const auto add_row = [&](const DbRows& rows) {
    const bool sqlite = engine == DbEngine::Sqlite;
    const std::size_t first = sqlite ? 0 : 1;  // the name's column; the others follow it
    std::string schema_text = sqlite ? std::string() : read_text_or_empty(rows, 0);
    std::string name = read_text_or_empty(rows, first);
    auto found = grouped.find({schema_text, name});
    if (found == grouped.end()) {
      DbCompletionObject object;
      object.schema = sqlite ? std::nullopt : std::optional<std::string>(schema_text);
      object.name = name;
      object.kind = classify_object_kind(read_text_or_empty(rows, first + 1));
      object.qualified_name = sqlite ? name : schema_text + "." + name;
      found = grouped.emplace(std::pair{std::move(schema_text), std::move(name)}, std::move(object)).first;
    }
    std::optional<std::string> column_name = read_text(rows, first + 2);
    if (!column_name) return;  // a table or view without columns
    DbColumn column;
    column.name = std::move(*column_name);
    const std::optional<std::string> type = read_text(rows, first + 3);
    column.data_type = type.value_or(std::string());
    if (engine == DbEngine::Mysql) {
      column.nullable = read_text(rows, first + 4) == "YES";
      if (type) column.allowed_values = parse_mysql_enum_values(*type);
    } else {
      column.nullable = read_bool(rows, first + 4).value_or(true);
    }
    found->second.columns.push_back(std::move(column));
  };
  switch (engine) {
    case DbEngine::Postgres: {
      const DbParam params[] = {schema};
      for_each_row(connection.pool, kPostgresObjects, params, cancel, add_row);
      break;
    }
    case DbEngine::Mysql: for_each_row(connection.pool, kMysqlObjects, {}, cancel, add_row); break;
    case DbEngine::Sqlite: for_each_row(connection.pool, kSqliteObjects, {}, cancel, add_row); break;
  }
  std::vector<DbCompletionObject> objects;
  objects.reserve(grouped.size());
  for (auto& [object_key, object] : grouped) objects.push_back(std::move(object));
  return objects;
}

DbCompletionCatalog read_completion_catalog(DatabaseManager& manager, const DbConnectionKey& key,
                                            const std::optional<std::string>& schema) {
  const Clock::time_point command_start = Clock::now();
  const DbConnection first = require_connected_database(manager, key);
  Clock::time_point start = Clock::now();

  DbCompletionCatalog catalog;
  catalog.engine = first.engine;
  catalog.database = first.database;
  catalog.schema = schema;
  catalog.identifier_quote = first.engine == DbEngine::Mysql ? "`" : "\"";
  catalog.schemas = timed_read(manager, key, "db.metadata.completion.schemas", start, query_schema_names);
  catalog.routines = timed_read(manager, key, "db.metadata.completion.routines", start, query_routine_list);
  catalog.objects = timed_read(manager, key, "db.metadata.completion.objects", start,
                               [&](const DbConnection& connection, const CancellationToken& cancel) {
                                 return query_completion_objects(connection, connection.database, schema, cancel);
                               });
  if (schema) {
    std::erase_if(catalog.schemas, [&](const std::string& name) { return name != *schema; });
    std::erase_if(catalog.routines, [&](const DbSchemaObject& routine) { return routine.schema != schema; });
  }
  manager.performance->record("db.metadata.completion.total", elapsed_ms(command_start), catalog.objects.size(), 3, 3);
  return catalog;
}

}  // namespace qv
