// The transaction commands (begin, commit, rollback, status) and the script
// commands (prepare for review, run with progress events).
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "commands/database/database_commands.h"
#include "commands/database/statement_commands.h"
#include "database/query_forms.h"
#include "database/script_runner.h"
#include "database/transactions.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "runtime/named_thread.h"
#include "runtime/oneshot.h"
#include "shell/app.h"
#include "shell/command_table.h"
#include "state/app_state.h"

namespace qv {
namespace {

constexpr std::string_view kScriptProgressEvent = "database-script://progress";

std::shared_ptr<DatabaseManager> shared_database_of(CommandContext& context) {
  database_of(context);  // refuses a state without one
  return context.state().get<DatabaseManager>();
}

Json db_begin_transaction(CommandContext& context, const json::CommandArgs& args) {
  const DbConnectionKey key = window_connection_key(context, args);
  const auto transaction_id = args.get<std::string>("transactionId");
  return to_json(begin_database_transaction(shared_database_of(context), key, transaction_id));
}

Json end_transaction(CommandContext& context, const json::CommandArgs& args, bool commit) {
  const DbConnectionKey key = window_connection_key(context, args);
  const auto transaction_id = args.get<std::string>("transactionId");
  send_transaction_control(key, transaction_id, database_of(context), commit);
  return Json(nullptr);
}

Json db_commit_transaction(CommandContext& context, const json::CommandArgs& args) {
  return end_transaction(context, args, true);
}

Json db_rollback_transaction(CommandContext& context, const json::CommandArgs& args) {
  return end_transaction(context, args, false);
}

Json db_transaction_status(CommandContext& context, const json::CommandArgs& args) {
  const std::optional<DbTransactionSession> session =
      database_transaction_status(database_of(context), window_connection_key(context, args));
  return session ? to_json(*session) : Json(nullptr);
}

Json db_prepare_script(CommandContext&, const json::CommandArgs& args) {
  return to_json(prepare_sql_script(args.get<std::string>("sql")));
}

using ScriptAnswer = std::variant<DbScriptResult, AppError>;

// The run has a thread of its own; the command only waits for its answer.
Json db_execute_script(CommandContext& context, const json::CommandArgs& args) {
  DbConnectionKey key = window_connection_key(context, args);
  auto execution_id = args.get<std::string>("executionId");
  auto sql = args.get<std::string>("sql");
  const std::uint64_t max_rows = args.get<std::optional<std::uint64_t>>("maxRows").value_or(kDbScriptDefaultRows);
  const bool confirmed = args.get<std::optional<bool>>("confirmed").value_or(false);
  std::shared_ptr<DatabaseManager> manager = shared_database_of(context);
  DbScriptProgressSink progress = [events = context.app().events()](const DbScriptProgress& event) {
    try {
      events->emit_all(kScriptProgressEvent, to_json(event));
    } catch (const std::exception&) {
      // A progress event that cannot be delivered does not stop the run.
    }
  };

  auto [promise, answer] = OneShot<ScriptAnswer>::make();
  NamedThread run;
  try {
    run = NamedThread("db-script-execution", [promise = std::move(promise), manager = std::move(manager),
                                              key = std::move(key), execution_id = std::move(execution_id),
                                              sql = std::move(sql), max_rows, confirmed,
                                              progress = std::move(progress)] {
      try {
        promise.set(run_sql_script(manager, key, execution_id, sql, max_rows, confirmed, progress));
      } catch (const AppError& refused) {
        promise.set(refused);
      } catch (const std::exception& failure) {
        promise.set(internal_error(failure));
      }
    });
  } catch (const std::system_error& failure) {
    throw internal_error(fmt::format("Falha ao iniciar script SQL: {}", failure.what()));
  }
  std::optional<ScriptAnswer> outcome = answer.wait();
  run.join();
  if (!outcome) throw internal_error("A execução do script foi encerrada inesperadamente.");
  if (auto* refused = std::get_if<AppError>(&*outcome)) throw *refused;
  return to_json(std::get<DbScriptResult>(*outcome));
}

}  // namespace

void register_transaction_commands(CommandTable& table) {
  table.add("db_begin_transaction", CommandMode::Async, db_begin_transaction);
  table.add("db_commit_transaction", CommandMode::Async, db_commit_transaction);
  table.add("db_rollback_transaction", CommandMode::Async, db_rollback_transaction);
  table.add("db_transaction_status", CommandMode::Async, db_transaction_status);
  table.add("db_prepare_script", CommandMode::Sync, db_prepare_script);
  table.add("db_execute_script", CommandMode::Async, db_execute_script);
}

}  // namespace qv
