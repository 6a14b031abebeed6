// The statement commands: classify, execute on the pool or inside the
// window's transaction session, cancel, and the cell-value reads and saves.
#include "commands/database/statement_commands.h"

#include <filesystem>

#include "commands/database/database_commands.h"
#include "database/executions.h"
#include "database/query.h"
#include "database/query_forms.h"
#include "database/transactions.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "shell/app.h"
#include "shell/command_table.h"
#include "state/app_state.h"

namespace qv {
namespace {

Json db_classify(CommandContext&, const json::CommandArgs& args) {
  return to_json(classify_sql_statements(args.get<std::string>("sql")));
}

Json db_read_cell_value(CommandContext& context, const json::CommandArgs& args) {
  const DbConnectionKey key = window_connection_key(context, args);
  const auto handle = args.get<std::string>("handle");
  const auto offset = args.get<std::uint64_t>("offset");
  const auto limit = args.get<std::uint64_t>("limit");
  return to_json(database_of(context).cell_values.read_chunk(key, handle, offset, limit));
}

Json db_save_cell_value(CommandContext& context, const json::CommandArgs& args) {
  const DbConnectionKey key = window_connection_key(context, args);
  const auto handle = args.get<std::string>("handle");
  const auto path = args.get<std::string>("path");
  database_of(context).cell_values.save_to_file(key, handle, std::filesystem::path(path));
  return Json(nullptr);
}

// The statement goes to the worker of the window's transaction session.
Json execute_in_session(DatabaseManager& manager, const DbConnectionKey& key, const std::string& execution_id,
                        const DbExecutionRegistration& registration, const std::string& transaction_id,
                        std::string_view sql, std::uint64_t max_rows, bool confirmed) {
  DbStatementOutcome reply =
      execute_in_transaction_session(manager, key, transaction_id, sql, max_rows, confirmed, registration.token());
  if (auto* failure = std::get_if<AppError>(&reply)) throw *failure;
  if (auto* result = std::get_if<DbQueryResult>(&reply)) {
    return execution_outcome_json(execution_id, DbExecutionStatus::Succeeded, std::move(*result));
  }
  return execution_outcome_json(execution_id, DbExecutionStatus::Canceled, std::nullopt);
}

Json db_execute(CommandContext& context, const json::CommandArgs& args) {
  const DbConnectionKey key = window_connection_key(context, args);
  const auto execution_id = args.get<std::string>("executionId");
  const auto sql = args.get<std::string>("sql");
  const std::uint64_t max_rows = args.get<std::optional<std::uint64_t>>("maxRows").value_or(kDbMaxResultRows);
  const bool confirmed = args.get<std::optional<bool>>("confirmed").value_or(false);
  const auto transaction_id = args.get<std::optional<std::string>>("transactionId");
  DatabaseManager& manager = database_of(context);

  const DbExecutionRegistration registration = register_query_execution(manager.executions, key, execution_id);
  if (transaction_id) {
    return execute_in_session(manager, key, execution_id, registration, *transaction_id, sql, max_rows, confirmed);
  }
  try {
    DbQueryResult result = execute_database_query(manager, key, sql, max_rows, confirmed, &registration.token());
    return execution_outcome_json(execution_id, DbExecutionStatus::Succeeded, std::move(result));
  } catch (const DbQueryCanceled&) {
    return execution_outcome_json(execution_id, DbExecutionStatus::Canceled, std::nullopt);
  }
}

Json db_cancel_query(CommandContext& context, const json::CommandArgs& args) {
  const DbConnectionKey key = window_connection_key(context, args);
  return Json(cancel_query_execution(database_of(context).executions, key, args.get<std::string>("executionId")));
}

}  // namespace

void register_statement_commands(CommandTable& table) {
  table.add("db_classify", CommandMode::Sync, db_classify);
  table.add("db_read_cell_value", CommandMode::Sync, db_read_cell_value);
  table.add("db_save_cell_value", CommandMode::Sync, db_save_cell_value);
  table.add("db_execute", CommandMode::Async, db_execute);
  table.add("db_cancel_query", CommandMode::Async, db_cancel_query);
}

}  // namespace qv
