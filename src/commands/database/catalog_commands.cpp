// The catalog commands of the database panel and the SQL editor.
#include "commands/database/database_commands.h"
#include "database/catalog.h"
#include "json/decode.h"
#include "json/json.h"
#include "shell/app.h"

namespace qv {
namespace {

template <class T>
Json encode_list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(json::encode(item));
  return out;
}

// The commands that name a table: profile, optional schema, table.
struct TableArgs {
  DbConnectionKey key;
  std::optional<std::string> schema;
  std::string table;
};
TableArgs table_args(CommandContext& context, const json::CommandArgs& args) {
  DbConnectionKey key = window_connection_key(context, args);
  auto schema = args.get<std::optional<std::string>>("schema");
  return {std::move(key), std::move(schema), args.get<std::string>("table")};
}

Json db_list_databases(CommandContext& context, const json::CommandArgs& args) {
  const DbConnectionKey key = window_connection_key(context, args);
  return encode_list(list_databases(database_of(context), key));
}

Json db_list_schemas(CommandContext& context, const json::CommandArgs& args) {
  const DbConnectionKey key = window_connection_key(context, args);
  return encode_list(list_database_schemas(database_of(context), key));
}

Json db_list_tables(CommandContext& context, const json::CommandArgs& args) {
  const DbConnectionKey key = window_connection_key(context, args);
  return encode_list(list_database_tables(database_of(context), key));
}

Json db_list_routines(CommandContext& context, const json::CommandArgs& args) {
  const DbConnectionKey key = window_connection_key(context, args);
  return encode_list(list_database_routines(database_of(context), key));
}

Json db_list_columns(CommandContext& context, const json::CommandArgs& args) {
  const TableArgs table = table_args(context, args);
  return encode_list(list_table_columns(database_of(context), table.key, table.table, table.schema));
}

Json db_table_details(CommandContext& context, const json::CommandArgs& args) {
  const TableArgs table = table_args(context, args);
  return json::encode(load_table_details(database_of(context), table.key, table.schema, table.table));
}

Json db_table_ddl(CommandContext& context, const json::CommandArgs& args) {
  const TableArgs table = table_args(context, args);
  return json::encode(read_table_ddl(database_of(context), table.key, table.schema, table.table));
}

Json db_table_row_key(CommandContext& context, const json::CommandArgs& args) {
  const TableArgs table = table_args(context, args);
  return json::encode(read_table_row_key(database_of(context), table.key, table.schema, table.table));
}

Json db_completion_catalog(CommandContext& context, const json::CommandArgs& args) {
  const DbConnectionKey key = window_connection_key(context, args);
  const auto schema = args.get<std::optional<std::string>>("schema");
  return json::encode(read_completion_catalog(database_of(context), key, schema));
}

Json db_invalidate_metadata(CommandContext& context, const json::CommandArgs& args) {
  const DbConnectionKey key = window_connection_key(context, args);
  invalidate_database_metadata(database_of(context), key);
  return Json(nullptr);
}

}  // namespace

void register_database_catalog_commands(CommandTable& table) {
  table.add("db_list_databases", CommandMode::Async, db_list_databases);
  table.add("db_list_schemas", CommandMode::Async, db_list_schemas);
  table.add("db_list_tables", CommandMode::Async, db_list_tables);
  table.add("db_list_routines", CommandMode::Async, db_list_routines);
  table.add("db_list_columns", CommandMode::Async, db_list_columns);
  table.add("db_table_details", CommandMode::Async, db_table_details);
  table.add("db_table_ddl", CommandMode::Async, db_table_ddl);
  table.add("db_table_row_key", CommandMode::Async, db_table_row_key);
  table.add("db_completion_catalog", CommandMode::Async, db_completion_catalog);
  table.add("db_invalidate_metadata", CommandMode::Async, db_invalidate_metadata);
}

}  // namespace qv
