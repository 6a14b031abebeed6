// The data grid's commands: a table page, the editable source of a result,
// and the cell update, row insert and row delete.
#include "commands/database/database_commands.h"
#include "database/grid/editable_source.h"
#include "database/grid/edits.h"
#include "database/grid/table_page.h"
#include "json/decode.h"
#include "json/json.h"
#include "shell/app.h"

namespace qv {
namespace {

Json db_read_table_page(CommandContext& context, const json::CommandArgs& args) {
  const DbConnectionKey key = window_connection_key(context, args);
  const auto request = args.get<DbTablePageRequest>("request");
  return json::encode(read_table_page(database_of(context), key, request));
}

Json db_resolve_editable_source(CommandContext& context, const json::CommandArgs& args) {
  const DbConnectionKey key = window_connection_key(context, args);
  const auto sql = args.get<std::string>("sql");
  const auto columns = args.get<std::vector<std::string>>("columns");
  return json::encode(resolve_editable_source(database_of(context), key, sql, columns.size()));
}

Json db_update_cell(CommandContext& context, const json::CommandArgs& args) {
  const DbConnectionKey key = window_connection_key(context, args);
  const auto input = args.get<DbCellUpdate>("input");
  return json::encode(update_table_cell(database_of(context), key, input));
}

Json db_insert_row(CommandContext& context, const json::CommandArgs& args) {
  const DbConnectionKey key = window_connection_key(context, args);
  const auto input = args.get<DbRowInsert>("input");
  return json::encode(insert_table_row(database_of(context), key, input));
}

Json db_delete_rows(CommandContext& context, const json::CommandArgs& args) {
  const DbConnectionKey key = window_connection_key(context, args);
  const auto input = args.get<DbRowDelete>("input");
  return json::encode(delete_table_rows(database_of(context), key, input));
}

}  // namespace

void register_database_grid_commands(CommandTable& table) {
  table.add("db_read_table_page", CommandMode::Async, db_read_table_page);
  table.add("db_resolve_editable_source", CommandMode::Async, db_resolve_editable_source);
  table.add("db_update_cell", CommandMode::Async, db_update_cell);
  table.add("db_insert_row", CommandMode::Async, db_insert_row);
  table.add("db_delete_rows", CommandMode::Async, db_delete_rows);
}

}  // namespace qv
