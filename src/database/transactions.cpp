#include "database/transactions.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "database/errors.h"
#include "database/executions.h"
#include "database/query.h"
#include "errors/error_mapping.h"
#include "logging/log.h"
#include "profiles/profile_store.h"
#include "runtime/deadline.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kFailedStatement = "A transação está em estado de falha. Reverta-a antes de continuar.";
constexpr std::string_view kFailedCommit =
    "A transação falhou e não pode ser confirmada. Reverta-a antes de continuar.";
constexpr std::string_view kSessionEnded = "A sessão transacional foi encerrada.";
constexpr std::string_view kTypedControlsRefusal =
    "Use os controles tipados de transação para iniciar, confirmar ou reverter.";
constexpr std::size_t kThreadIdBytes = 8;

void mark_failed(const DbSharedTransactionSession& session) {
  session->write([](DbTransactionSession& record) { record.status = DbTransactionStatus::Failed; });
}

DbTransactionStatus status_of(const DbSharedTransactionSession& session) {
  return session->read([](const DbTransactionSession& record) { return record.status; });
}

// A connection that holds no transaction and would not start one by itself.
bool outside_transaction(const DbDriverConnection& connection) {
  return connection.transaction_state() == DbTransactionState::Idle && connection.autocommit();
}

// What became of a statement or control run under a stop of its own.
struct ControlRun {
  std::optional<AppError> failure;
  bool timed_out = false;
};

ControlRun run_control(DbDriverConnection& connection, std::string_view sql) {
  ControlRun run;
  const CancellationToken stop;
  TimeLimit limit(stop, kDbTransactionControlLimit.get(), CancelOn::TaskPool);
  try {
    execute_transaction_control(connection, sql, stop);
  } catch (const DbQueryCanceled&) {
  } catch (const AppError& failure) {
    run.failure = failure;
  }
  run.timed_out = limit.passed();
  return run;
}

// Serves one session's requests on its own thread.
class SessionWorker {
 public:
  SessionWorker(DbConnectionKey key, DbPinnedConnection connection, std::weak_ptr<DatabaseManager> manager,
                DbSharedTransactionSession session, std::shared_ptr<Channel<DbTransactionRequest>> requests,
                bool close_at_end)
      : key_(std::move(key)),
        connection_(std::move(connection)),
        manager_(std::move(manager)),
        session_(std::move(session)),
        requests_(std::move(requests)),
        close_at_end_(close_at_end) {}

  void run() {
    bool ended = false;
    while (!ended) {
      std::optional<DbTransactionRequest> request = requests_->recv();
      if (!request) {
        final_rollback();
        break;
      }
      if (auto* control = std::get_if<DbTransactionControl>(&request->message)) {
        ended = serve(*control);
      } else {
        ended = serve(std::get<DbTransactionExecute>(request->message));
      }
    }
    finish();
  }

 private:
  // True when the session ends.
  bool serve(DbTransactionExecute& request) {
    std::shared_ptr<DatabaseManager> manager = manager_.lock();
    if (!manager) {
      request.reply.set(validation_error("O gerenciador de banco foi encerrado."));
      final_rollback();
      return true;
    }
    if (status_of(session_) == DbTransactionStatus::Failed) {
      request.reply.set(validation_error(kFailedStatement));
      return false;
    }
    try {
      require_sql_dialect(request.sql_dialect, *connection_);
    } catch (const AppError& refused) {
      request.reply.set(refused);
      return false;
    }
    try {
      refuse_denied_functions_now(request.denied_words, *connection_);
    } catch (const AppError& refused) {
      // A failed catalog read leaves PostgreSQL's transaction aborted.
      if (connection_->transaction_state() == DbTransactionState::Failed) mark_failed(session_);
      request.reply.set(refused);
      return false;
    }
    if (request.changes_session) close_at_end_ = true;
    const Clock::time_point start = Clock::now();
    const CancellationToken stop = request.cancellation.child();
    std::optional<DbQueryResult> result;
    std::optional<AppError> failure;
    bool timed_out = false;
    // A token cancelled before the worker took the request sends nothing.
    if (!request.cancellation.is_cancelled()) {
      TimeLimit limit(stop, kDbQueryTimeLimit.get(), CancelOn::TaskPool);
      try {
        result = execute_session_statement(request.statements, request.sql, key_, request.max_rows, *connection_,
                                           *manager, request.fetches_rows, stop);
      } catch (const DbQueryCanceled&) {
      } catch (const AppError& error) {
        failure = error;
      }
      timed_out = limit.passed();
    }
    if (stop.is_cancelled()) settle_stops();
    if (request.changes_session || !request.plain_read) reload_sql_dialect(request.sql_dialect);
    // The user's cancellation wins over a result that is also there.
    if (request.cancellation.is_cancelled() || (!result && !failure && !timed_out)) {
      mark_failed(session_);
      request.reply.set(DbTransactionCanceled{});
    } else if (timed_out) {
      mark_failed(session_);
      request.reply.set(timeout_error());
    } else if (failure) {
      mark_failed(session_);
      request.reply.set(std::move(*failure));
    } else {
      reopen_if_ended();
      result->elapsed_ms = elapsed_ms(start);
      request.reply.set(std::move(*result));
    }
    return false;
  }

  // A statement that is not a plain read may have changed how the session
  // reads SQL, whatever its first word; a session whose reading cannot be
  // told any more takes no further statement, and a connection left reading
  // otherwise than its profile goes back to no pool.
  void reload_sql_dialect(const SqlDialect& read_by) {
    try {
      connection_->reload_sql_dialect(deadline_after(kDbCancelSettle.get()));
    } catch (const DbError&) {
      mark_failed(session_);
    }
    if (connection_->sql_dialect() != read_by) close_at_end_ = true;
  }

  bool serve(DbTransactionControl& request) {
    if (request.commit && status_of(session_) == DbTransactionStatus::Failed) {
      request.reply.set(validation_error(kFailedCommit));
      return false;
    }
    // PostgreSQL answers COMMIT of an aborted transaction with a rollback,
    // not an error: that would report lost work as committed.
    if (request.commit && connection_->transaction_state() == DbTransactionState::Failed) {
      mark_failed(session_);
      request.reply.set(validation_error(kFailedCommit));
      return false;
    }
    // The server already ended the transaction (an error that rolled it
    // back): there is nothing left to roll back.
    if (!request.commit && outside_transaction(*connection_)) {
      request.reply.set(std::nullopt);
      return true;
    }
    ControlRun run = run_control(*connection_, request.commit ? "COMMIT" : "ROLLBACK");
    if (run.timed_out) {
      settle_stops();
      mark_failed(session_);
      request.reply.set(timeout_error());
      return false;
    }
    if (run.failure) {
      mark_failed(session_);
      request.reply.set(std::move(*run.failure));
      return false;
    }
    request.reply.set(std::nullopt);
    return true;
  }

  // A statement that ended the server's transaction (END, ABORT, an
  // implicit commit) is followed by a new BEGIN, so that later statements
  // never autocommit and a ROLLBACK is never an empty gesture.
  void reopen_if_ended() {
    if (!outside_transaction(*connection_)) return;
    ControlRun run = run_control(*connection_, "BEGIN");
    if (run.timed_out) settle_stops();
    if (run.timed_out || run.failure || outside_transaction(*connection_)) mark_failed(session_);
  }

  // A stop sent to the server must arrive before the next statement, or it
  // could stop that one instead.
  void settle_stops() {
    if (!connection_->settle_cancels(deadline_after(kDbCancelSettle.get()))) in_doubt_ = true;
  }

  // An abandoned session rolls back within the control limit; a connection
  // whose ROLLBACK did not finish is closed instead of reused.
  void final_rollback() {
    if (outside_transaction(*connection_)) return;
    const ControlRun run = run_control(*connection_, "ROLLBACK");
    if (run.timed_out || run.failure) in_doubt_ = true;
  }

  void finish() {
    if (close_at_end_ || in_doubt_) connection_.mark_to_close();
    // Requests still queued are dropped unanswered: their senders wake up.
    requests_->close();
    while (requests_->recv()) {
    }
    requests_.reset();
    session_.reset();
    connection_.release();
  }

  DbConnectionKey key_;
  DbPinnedConnection connection_;
  std::weak_ptr<DatabaseManager> manager_;
  DbSharedTransactionSession session_;
  std::shared_ptr<Channel<DbTransactionRequest>> requests_;
  bool close_at_end_;
  bool in_doubt_ = false;
};

}  // namespace

void execute_transaction_control(DbDriverConnection& connection, std::string_view sql, const CancellationToken& stop) {
  try {
    if (stop.is_cancelled()) throw DbQueryCanceled();
    std::unique_ptr<DbRows> rows =
        connection.engine() == DbEngine::Mysql ? connection.query_text(sql, &stop) : connection.query(sql, {}, &stop);
    while (rows->next()) {
    }
  } catch (const DbError& failure) {
    if (stop.is_cancelled()) throw DbQueryCanceled();
    throw map_database_error(failure);
  }
}

DbQueryResult execute_session_statement(const std::optional<std::vector<std::string>>& statements,
                                        const std::string& sql, const DbConnectionKey& connection_key,
                                        std::uint64_t max_rows, DbDriverConnection& connection,
                                        DatabaseManager& manager, bool returns_rows, const CancellationToken& stop) {
  if (returns_rows) {
    return decode_fetched_rows(manager, connection_key,
                               read_rows(manager, connection_key, connection, sql, max_rows, stop));
  }
  std::vector<std::string_view> pieces;
  if (statements) {
    for (const std::string& piece : *statements) pieces.push_back(piece);
  } else {
    pieces.push_back(sql);
  }
  return run_writes(connection, pieces, stop, statements.has_value());
}

DbQueryResult execute_pinned_statement(const std::string& sql, std::string_view statement_word,
                                       DbDriverConnection& connection, DatabaseManager& manager,
                                       const DbConnectionKey& connection_key, bool returns_rows, std::uint64_t max_rows,
                                       const CancellationToken& stop) {
  if (statement_word == "begin" || statement_word == "start" || statement_word == "commit" ||
      statement_word == "rollback") {
    execute_transaction_control(connection, sql, stop);
    DbQueryResult result;
    result.affected_rows = 0;
    return result;
  }
  if (returns_rows) {
    return decode_fetched_rows(manager, connection_key,
                               read_rows(manager, connection_key, connection, sql, max_rows, stop));
  }
  const std::string_view pieces[] = {sql};
  return run_writes(connection, pieces, stop, false);
}

void run_transaction_session(DbConnectionKey connection_key, DbPinnedConnection connection,
                             std::weak_ptr<DatabaseManager> manager, DbSharedTransactionSession session,
                             std::shared_ptr<Channel<DbTransactionRequest>> requests, bool close_connection_at_end) {
  SessionWorker(std::move(connection_key), std::move(connection), std::move(manager), std::move(session),
                std::move(requests), close_connection_at_end)
      .run();
}

std::shared_ptr<DbTransactionHandle> start_transaction_worker(std::string_view name_prefix, const DbConnectionKey& key,
                                                              DbPinnedConnection connection,
                                                              const std::shared_ptr<DatabaseManager>& manager,
                                                              DbTransactionSession session,
                                                              bool close_connection_at_end) {
  auto handle = std::make_shared<DbTransactionHandle>();
  handle->session = std::make_shared<FifoRwGuarded<DbTransactionSession>>();
  handle->session->write([&](DbTransactionSession& record) { record = session; });
  handle->requests = std::make_shared<Channel<DbTransactionRequest>>(kDbTransactionQueueCapacity);
  const std::string name = std::string(name_prefix) + session.transaction_id.substr(0, kThreadIdBytes);
  // The connection travels into the thread only once it has started; a
  // thread that cannot start leaves it here to be closed.
  auto pinned = std::make_shared<std::optional<DbPinnedConnection>>(std::move(connection));
  try {
    handle->worker = NamedThread(name, [key, pinned, weak = std::weak_ptr<DatabaseManager>(manager),
                                        record = handle->session, requests = handle->requests,
                                        close_connection_at_end]() mutable {
      DbPinnedConnection held = std::move(**pinned);
      pinned.reset();
      try {
        run_transaction_session(std::move(key), std::move(held), std::move(weak), std::move(record),
                                std::move(requests), close_connection_at_end);
      } catch (const std::exception& failure) {
        log::error(log::kDatabase, "sessão transacional encerrada por falha", {{"detail", std::string(failure.what())}});
      }
    });
  } catch (const std::system_error&) {
    if (*pinned) (*pinned)->mark_to_close();
    throw;
  }
  return handle;
}

std::shared_ptr<DbTransactionHandle> find_transaction_session(DatabaseManager& manager, const DbConnectionKey& key) {
  return manager.transactions->read([&](const auto& sessions) -> std::shared_ptr<DbTransactionHandle> {
    const auto found = sessions.find(key);
    return found == sessions.end() ? nullptr : found->second;
  });
}

std::size_t count_transaction_sessions(DatabaseManager& manager) {
  return manager.transactions->read([](const auto& sessions) { return sessions.size(); });
}

DbTransactionSession begin_database_transaction(const std::shared_ptr<DatabaseManager>& manager,
                                                const DbConnectionKey& key, const std::string& transaction_id) {
  if (!is_valid_execution_id(transaction_id)) throw validation_error("Identificador de execução inválido.");
  std::unique_lock control(*manager->transaction_control_lock);
  manager->transactions->read([&](const auto& sessions) {
    if (sessions.contains(key)) {
      throw validation_error(
          "Já existe uma transação ativa nesta conexão. Confirme ou reverta antes de iniciar outra.");
    }
    if (sessions.size() >= kDbMaxTransactionSessions) {
      throw validation_error(
          "O limite de 16 transações simultâneas foi atingido. Finalize uma sessão antes de iniciar outra.");
    }
    return 0;
  });
  const DbConnection entry = require_connected_database(*manager, key);

  std::optional<DbPinnedConnection> connection;
  try {
    connection.emplace(entry.pool->acquire());
  } catch (const DbError& failure) {
    throw map_database_error(failure);
  }
  const ControlRun begun = run_control(**connection, "BEGIN");
  if (begun.timed_out) {
    // The server may have opened the transaction after all.
    connection->mark_to_close();
    throw timeout_error();
  }
  if (begun.failure) throw *begun.failure;

  DbTransactionSession session;
  session.transaction_id = transaction_id;
  session.database = entry.database;
  session.started_at = profile_timestamp_now();
  session.status = DbTransactionStatus::Active;
  std::shared_ptr<DbTransactionHandle> handle;
  try {
    handle = start_transaction_worker("db-transaction-", key, std::move(*connection), manager, session, false);
  } catch (const std::system_error& failure) {
    throw internal_error(fmt::format("Falha ao iniciar sessão transacional: {}", failure.what()));
  }
  std::shared_ptr<DbTransactionHandle> replaced = manager->transactions->write([&](auto& sessions) {
    std::shared_ptr<DbTransactionHandle>& slot = sessions[key];
    return std::exchange(slot, std::move(handle));
  });
  control.unlock();
  replaced.reset();
  return session;
}

void send_transaction_control(const DbConnectionKey& key, const std::string& transaction_id, DatabaseManager& manager,
                              bool commit) {
  if (!is_valid_execution_id(transaction_id)) throw validation_error("Identificador de execução inválido.");
  std::unique_lock control(*manager.transaction_control_lock);
  std::shared_ptr<DbTransactionHandle> handle = find_transaction_session(manager, key);
  if (!handle) throw validation_error("Não há transação ativa nesta conexão.");
  const DbTransactionSession record = handle->session->read([](const DbTransactionSession& held) { return held; });
  if (record.transaction_id != transaction_id) {
    throw validation_error("A transação informada não pertence à sessão ativa.");
  }
  if (commit && record.status == DbTransactionStatus::Failed) throw validation_error(kFailedCommit);

  auto [promise, answer] = OneShot<std::optional<AppError>>::make();
  if (!handle->requests->send(DbTransactionRequest{DbTransactionControl{std::move(promise), commit}})) {
    throw validation_error(kSessionEnded);
  }
  std::optional<std::optional<AppError>> reply = answer.wait();
  if (!reply) throw validation_error(kSessionEnded);
  if (*reply) throw **reply;

  std::shared_ptr<DbTransactionHandle> removed = take_transaction_session(manager, key);
  if (commit) invalidate_database_metadata(manager, key);
  // The worker has answered and ends on its own; its thread is joined here.
  removed.reset();
  handle.reset();
}

DbStatementOutcome execute_in_transaction_session(DatabaseManager& manager, const DbConnectionKey& key,
                                                  const std::string& transaction_id, std::string_view sql,
                                                  std::uint64_t max_rows, bool confirmed,
                                                  const CancellationToken& cancel) {
  if (!is_valid_execution_id(transaction_id)) throw validation_error("Identificador de execução inválido.");
  DbPreparedStatement statement = prepare_database_statement(manager, key, sql, confirmed, kTypedControlsRefusal);
  const std::shared_ptr<DbTransactionHandle> session = find_transaction_session(manager, key);
  if (!session) throw validation_error("A transação informada não está mais ativa.");
  const DbTransactionSession record = session->session->read([](const DbTransactionSession& held) { return held; });
  if (record.transaction_id != transaction_id) {
    throw validation_error("A transação informada não pertence à sessão ativa.");
  }
  if (record.database != statement.connection.database) {
    throw validation_error("O banco ativo divergiu da sessão fixada. Reverta a transação.");
  }
  if (record.status == DbTransactionStatus::Failed) {
    throw validation_error("A transação está em estado de falha. Reverta-a antes de executar outra instrução.");
  }
  auto [promise, future] = OneShot<DbStatementOutcome>::make();
  std::optional<std::vector<std::string>> statements;
  if (statement.lexed.has_multiple_statements) {
    statements.emplace(statement.lexed.statements.begin(), statement.lexed.statements.end());
  }
  DbTransactionExecute request{statement.sql,
                               std::move(statements),
                               effective_row_limit(max_rows),
                               statement.classification.fetches_rows,
                               cancel,
                               std::move(promise),
                               changes_session_state(statement.lexed),
                               statement.connection.sql_dialect,
                               statement.classification.reads_only,
                               denied_function_words(statement)};
  if (!session->requests->send(DbTransactionRequest{std::move(request)})) throw validation_error(kSessionEnded);
  std::optional<DbStatementOutcome> reply = future.wait();
  if (!reply) throw validation_error(kSessionEnded);
  return std::move(*reply);
}

std::optional<DbTransactionSession> database_transaction_status(DatabaseManager& manager, const DbConnectionKey& key) {
  const std::shared_ptr<DbTransactionHandle> handle = find_transaction_session(manager, key);
  if (!handle) return std::nullopt;
  return handle->session->read([](const DbTransactionSession& record) { return record; });
}

}  // namespace qv
