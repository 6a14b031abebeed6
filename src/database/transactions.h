// Interactive transaction sessions: one pooled connection pinned inside a
// transaction and served by a worker thread of its own, which runs the
// session's statements, COMMIT and ROLLBACK one at a time; begin, commit,
// rollback and status through the application's registry of sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/manager.h"
#include "database/pool.h"
#include "runtime/waits.h"

namespace qv {

// BEGIN, COMMIT and ROLLBACK each get this long before they are stopped.
inline constexpr NamedWait kDbTransactionControlLimit{"db.transaction.control_limit", std::chrono::seconds(60)};

// The connection a session or a script run holds for itself.
using DbPinnedConnection = PooledConnection;

// Runs one transaction-control statement as written ("BEGIN", "COMMIT",
// "ROLLBACK TO SAVEPOINT s;") and drops its rows. MySQL takes these through
// the text protocol, since it refuses to prepare some of them. `stop` ends
// it on the server. Throws AppError (mapped), or DbQueryCanceled when `stop`
// fired.
void execute_transaction_control(DbDriverConnection& connection, std::string_view sql, const CancellationToken& stop);

// One statement (or a batch of writes) sent to a session: a read when
// `returns_rows`, else the writes of `statements` (or `sql` alone) counted.
// Throws AppError or DbQueryCanceled.
DbQueryResult execute_session_statement(const std::optional<std::vector<std::string>>& statements,
                                        const std::string& sql, const DbConnectionKey& connection_key,
                                        std::uint64_t max_rows, DbDriverConnection& connection,
                                        DatabaseManager& manager, bool returns_rows, const CancellationToken& stop);

// One planned statement of a script: BEGIN, START, COMMIT and ROLLBACK go
// through execute_transaction_control and answer no rows; any other runs
// alone, as a read when `returns_rows`, else as one write. Throws AppError
// or DbQueryCanceled.
DbQueryResult execute_pinned_statement(const std::string& sql, std::string_view statement_word,
                                       DbDriverConnection& connection, DatabaseManager& manager,
                                       const DbConnectionKey& connection_key, bool returns_rows, std::uint64_t max_rows,
                                       const CancellationToken& stop);

// The worker's whole life: requests one at a time until COMMIT or ROLLBACK
// succeeds or the queue closes (then a final ROLLBACK, stopped after the
// control limit). The connection goes back to its pool at the end, or is
// closed when `close_connection_at_end` or when its state is in doubt.
void run_transaction_session(DbConnectionKey connection_key, DbPinnedConnection connection,
                             std::weak_ptr<DatabaseManager> manager, DbSharedTransactionSession session,
                             std::shared_ptr<Channel<DbTransactionRequest>> requests, bool close_connection_at_end);

// Starts the worker of a session on its own named thread and makes the
// registry handle that owns it. `name_prefix` is "db-transaction-" or
// "db-script-transaction-"; the first 8 bytes of the id follow it. Throws
// std::system_error when the thread cannot start (the connection is then
// closed).
std::shared_ptr<DbTransactionHandle> start_transaction_worker(std::string_view name_prefix, const DbConnectionKey& key,
                                                              DbPinnedConnection connection,
                                                              const std::shared_ptr<DatabaseManager>& manager,
                                                              DbTransactionSession session,
                                                              bool close_connection_at_end);

// Opens the session of `key`: checks, a pooled connection, BEGIN, the
// worker, the registry entry. Throws AppError.
DbTransactionSession begin_database_transaction(const std::shared_ptr<DatabaseManager>& manager,
                                                const DbConnectionKey& key, const std::string& transaction_id);

// Asks the key's session for COMMIT (or ROLLBACK) and, on success, removes
// it; a commit also makes the key's catalog be read again. Throws AppError.
void send_transaction_control(const DbConnectionKey& key, const std::string& transaction_id, DatabaseManager& manager,
                              bool commit);

// Runs a statement inside the key's transaction session `transaction_id`:
// the pool road's guards first (a transaction-control statement is refused
// with "Use os controles tipados de transação para iniciar, confirmar ou
// reverter."), then the session must still be the one meant, on the database
// it was begun on and not failed. Answers the worker's outcome; the statement
// watches `cancel`. Throws AppError.
DbStatementOutcome execute_in_transaction_session(DatabaseManager& manager, const DbConnectionKey& key,
                                                  const std::string& transaction_id, std::string_view sql,
                                                  std::uint64_t max_rows, bool confirmed,
                                                  const CancellationToken& cancel);

// A copy of the key's session record; none when the key has no session.
std::optional<DbTransactionSession> database_transaction_status(DatabaseManager& manager, const DbConnectionKey& key);

// The key's registry entry, if any (read lock only).
std::shared_ptr<DbTransactionHandle> find_transaction_session(DatabaseManager& manager, const DbConnectionKey& key);
// The number of sessions of the whole application.
std::size_t count_transaction_sessions(DatabaseManager& manager);

}  // namespace qv
