#include "database/script_runner.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "database/errors.h"
#include "database/executions.h"
#include "database/query.h"
#include "database/transactions.h"
#include "errors/error_mapping.h"
#include "profiles/profile_store.h"
#include "runtime/deadline.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

enum class StatementKind { Opening, Closing, Ordinary };

StatementKind kind_of(std::string_view word) {
  if (word == "begin" || word == "start") return StatementKind::Opening;
  if (word == "commit" || word == "rollback") return StatementKind::Closing;
  return StatementKind::Ordinary;
}

// The server, not the script's words, tells whether a transaction is open:
// END and ABORT close one, COMMIT AND CHAIN or autocommit switched off keep
// one, ROLLBACK TO SAVEPOINT closes nothing.
bool transaction_open(const DbDriverConnection& connection) {
  return connection.transaction_state() != DbTransactionState::Idle || !connection.autocommit();
}

DbScriptStatementResult entry_of(const DbScriptStatement& plan, DbScriptStatementStatus status,
                                 std::uint64_t elapsed = 0) {
  DbScriptStatementResult entry;
  entry.plan = plan;
  entry.status = status;
  entry.elapsed_ms = elapsed;
  return entry;
}

}  // namespace

DbScriptResult run_sql_script(const std::shared_ptr<DatabaseManager>& manager, const DbConnectionKey& connection_key,
                              const std::string& execution_id, const std::string& sql, std::uint64_t max_rows,
                              bool confirmed, const DbScriptProgressSink& progress) {
  const Clock::time_point run_start = Clock::now();
  DbScriptResult out;
  out.execution_id = execution_id;
  out.plan = prepare_sql_script(sql);
  const DbConnection entry = require_connected_database(*manager, connection_key);
  // Each statement is classified as the connection's server reads it; MySQL
  // and MariaDB also run the bodies of executable comments, so the script is
  // cut as they run them.
  const SqlCommentBodies bodies =
      entry.engine == DbEngine::Mysql ? SqlCommentBodies::Executable : SqlCommentBodies::Masked;
  out.plan = prepare_sql_script(sql, bodies, entry.sql_dialect);
  if (entry.read_only) {
    for (const DbScriptStatement& planned : out.plan.statements) {
      if (planned.classification.uncertain) throw validation_error(kDbUncertainReadOnlyRefusal);
    }
  }
  if (entry.read_only &&
      (out.plan.has_writes || calls_denied_function(entry, tokenize_sql(sql, entry.sql_dialect, bodies)))) {
    throw validation_error("O script contém escrita e esta conexão está em modo somente-leitura. Nada foi executado.");
  }
  if (out.plan.has_writes && !confirmed) {
    throw validation_error("Revise e confirme todos os comandos de escrita antes de executar o script.");
  }
  const DbExecutionRegistration registration =
      register_query_execution(manager->executions, connection_key, execution_id);
  const std::uint64_t row_limit = effective_row_limit(max_rows);
  if (find_transaction_session(*manager, connection_key)) {
    throw validation_error(
        "Finalize a transação ativa antes de executar um script. Instruções individuais continuam disponíveis dentro "
        "da transação.");
  }
  std::unique_lock control(*manager->transaction_control_lock);
  if (find_transaction_session(*manager, connection_key)) {
    throw validation_error("Uma transação foi iniciada enquanto o script era preparado. Revise e tente novamente.");
  }
  if (count_transaction_sessions(*manager) >= kDbMaxTransactionSessions) {
    throw validation_error(
        "O limite de transações simultâneas foi atingido. Finalize uma sessão antes de executar este script.");
  }
  std::optional<DbPinnedConnection> connection;
  try {
    connection.emplace(entry.pool->acquire());
  } catch (const DbError& failure) {
    throw map_database_error(failure);
  }
  // Whatever happens below, a connection the run still holds is closed.
  connection->mark_to_close();
  require_sql_dialect(entry.sql_dialect, **connection);

  const std::string transaction_id = "script-" + text::new_uuid_v4();
  const CancellationToken& cancel = registration.token();
  out.statements.reserve(out.plan.statements.size());
  bool open = false;
  bool session_failed = false;
  bool reread_reading = false;
  for (const DbScriptStatement& planned : out.plan.statements) {
    if (cancel.is_cancelled()) {
      out.status = DbScriptRunStatus::Canceled;
      break;
    }
    if (progress) {
      progress(DbScriptProgress{execution_id, planned.index, out.plan.statement_count,
                                DbScriptStatementStatus::Running});
    }
    const std::string text(text::trim_white_space(
        std::string_view(sql).substr(planned.start_offset, planned.end_offset - planned.start_offset)));
    const Clock::time_point statement_start = Clock::now();
    const std::string& word = planned.classification.statement;
    const StatementKind kind = kind_of(word);
    if (kind == StatementKind::Opening && open) {
      DbScriptStatementResult refused = entry_of(planned, DbScriptStatementStatus::Failed);
      refused.error = validation_error("O script tentou iniciar uma segunda transação na mesma sessão.");
      out.statements.push_back(std::move(refused));
      out.status = DbScriptRunStatus::Failed;
      session_failed = true;
      break;
    }
    if (kind == StatementKind::Closing && !open) {
      DbScriptStatementResult refused = entry_of(planned, DbScriptStatementStatus::Failed);
      refused.error = validation_error("O script tentou finalizar uma transação que não está ativa.");
      out.statements.push_back(std::move(refused));
      out.status = DbScriptRunStatus::Failed;
      break;
    }

    // A statement before that was not a plain read may have changed how the
    // session reads SQL, whatever its first word: the rest of the script was
    // read the way it read before, and runs only while it still reads so.
    if (reread_reading) {
      std::optional<AppError> changed;
      try {
        (*connection)->reload_sql_dialect(deadline_after(kDbCancelSettle.get()));
        require_sql_dialect(entry.sql_dialect, **connection);
      } catch (const AppError& error) {
        changed = error;
      } catch (const DbError& error) {
        changed = map_database_error(error);
      }
      if (changed) {
        DbScriptStatementResult refused = entry_of(planned, DbScriptStatementStatus::Failed);
        refused.error = std::move(*changed);
        out.statements.push_back(std::move(refused));
        out.status = DbScriptRunStatus::Failed;
        session_failed = open;
        break;
      }
    }
    reread_reading = !planned.classification.reads_only;

    std::optional<DbQueryResult> result;
    std::optional<AppError> failure;
    bool timed_out = false;
    const CancellationToken stop = cancel.child();
    {
      TimeLimit limit(stop, kDbQueryTimeLimit.get(), CancelOn::TaskPool);
      try {
        result = execute_pinned_statement(text, word, **connection, *manager, connection_key,
                                          planned.classification.fetches_rows, row_limit, stop);
      } catch (const DbQueryCanceled&) {
      } catch (const AppError& error) {
        failure = error;
      }
      timed_out = limit.passed();
    }
    if (stop.is_cancelled()) (*connection)->settle_cancels(deadline_after(kDbCancelSettle.get()));
    open = transaction_open(**connection);
    const std::uint64_t elapsed = elapsed_ms(statement_start);

    // A write the server finished outside any transaction is kept by it:
    // reported as passed even when the stop came just after.
    const bool committed_anyway = result && !open;
    if (cancel.is_cancelled() && !committed_anyway) {
      out.statements.push_back(entry_of(planned, DbScriptStatementStatus::Canceled, elapsed));
      out.status = DbScriptRunStatus::Canceled;
      session_failed = open;
      break;
    }
    if (result) {
      DbScriptStatementResult passed = entry_of(planned, DbScriptStatementStatus::Passed, elapsed);
      result->elapsed_ms = elapsed;
      passed.result = std::move(result);
      out.statements.push_back(std::move(passed));
      if (cancel.is_cancelled()) {
        out.status = DbScriptRunStatus::Canceled;
        break;
      }
      continue;
    }
    DbScriptStatementResult failed = entry_of(planned, DbScriptStatementStatus::Failed, elapsed);
    failed.error = failure && !timed_out ? std::move(*failure) : timeout_error();
    out.statements.push_back(std::move(failed));
    out.status = DbScriptRunStatus::Failed;
    session_failed = open;
    break;
  }
  for (std::size_t i = out.statements.size(); i < out.plan.statements.size(); ++i) {
    out.statements.push_back(entry_of(out.plan.statements[i], DbScriptStatementStatus::Skipped));
  }

  if (open) {
    DbTransactionSession session;
    session.transaction_id = transaction_id;
    session.status = session_failed ? DbTransactionStatus::Failed : DbTransactionStatus::Active;
    session.database = entry.database;
    session.started_at = profile_timestamp_now();
    // The kept session's worker gives the connection back by closing it.
    std::shared_ptr<DbTransactionHandle> handle;
    try {
      handle = start_transaction_worker("db-script-transaction-", connection_key, std::move(*connection), manager,
                                        session, true);
    } catch (const std::system_error& failure) {
      throw internal_error(fmt::format("Falha ao preservar sessão do script: {}", failure.what()));
    }
    connection.reset();
    std::shared_ptr<DbTransactionHandle> replaced = manager->transactions->write([&](auto& sessions) {
      return std::exchange(sessions[connection_key], std::move(handle));
    });
    out.transaction = std::move(session);
  }
  out.elapsed_ms = elapsed_ms(run_start);
  connection.reset();
  control.unlock();
  return out;
}

}  // namespace qv
