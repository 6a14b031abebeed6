// Running SQL typed in the editor on a connection's pool: the guards every
// statement passes before any server work, then one read streamed up to a
// row limit or one write (or batch of writes) counted, under a time limit and
// the execution's cancellation, both of which stop the work on the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/cells/row_decoding.h"
#include "database/function_names.h"
#include "database/manager.h"
#include "database/query_result.h"
#include "database/sql/classify.h"
#include "database/sql/lexer.h"
#include "runtime/timer.h"
#include "runtime/waits.h"

namespace qv {

// When after a large read its freed heap goes back to the system: once
// after the first wait, and again after the second.
inline constexpr NamedWait kDbHeapReleaseDelay{"db.heap_release_delay", std::chrono::milliseconds(300)};
inline constexpr NamedWait kDbHeapReleaseRetry{"db.heap_release_retry", std::chrono::milliseconds(1500)};
inline constexpr std::uint64_t kDbMaxResultRows = 5000;

// The execution was cancelled before it changed anything worth reporting.
class DbQueryCanceled : public std::exception {
 public:
  const char* what() const noexcept override { return "query canceled"; }
};

// How a statement that only reads runs: as it is, or inside a transaction
// the server keeps read-only (SQLite: with writes switched off for the
// connection), so that a read with a hidden side effect, such as a function
// that writes, fails instead of changing data.
enum class DbReadGuard { None, ReadOnlyTransaction };

// A statement that passed the guards, with what they found out.
// A connection of the statement's pool taken while the statement was
// classified, on which the server's catalog was read: the read runs on it,
// its read-only transaction already begun where the catalog read and the
// BEGIN went in one round trip.
struct DbLentRead {
  std::optional<PooledConnection> lease;
  bool begun = false;
  // The read-only profile's functions were checked on it (see
  // refuse_denied_functions_now).
  bool functions_checked = false;
  // PostgreSQL: the read itself, sent in the catalog read's round trip
  // behind the server's gate (read_behind_function_gate) and run: its rows
  // come next, then the ROLLBACK that followed it where one did. Declared
  // after the lease: it goes first, while its connection is held.
  std::unique_ptr<DbPipeline> pipeline;
  // PostgreSQL: the server refused the read's text in that round trip
  // before anything ran; the read answers with this failure.
  std::optional<DbError> refused;
};

struct DbPreparedStatement {
  std::string sql;  // trimmed
  LexedSql lexed;
  DbSqlClassification classification;
  DbConnection connection;
  // Taken by the first read of the statement; none for most statements.
  std::shared_ptr<DbLentRead> lent;
};

// What the server's catalog says of `words` (see read_named_functions), read
// on a connection of the statement's pool; for a plain read the statement
// then keeps that connection, its read-only transaction begun in the same
// round trip where the engine can, unless a word named a function that is
// not the engine's or one the read-only profile refuses. On PostgreSQL a
// plain read runs only behind the server's gate, in the look-up's round
// trip (read_behind_function_gate): where it cannot go so, or the gate
// closed, the words count as naming a function outside the built-ins.
// Throws DbError.
DbNamedFunctions read_functions_for_statement(DbPreparedStatement& statement, const SqlFunctionWords& words);

// The guards, in their order: text, words, classification (span
// "db.query.classify"), transaction-control verbs (refused with
// `lifecycle_message`), the connection, read-only, confirmation. Throws
// their validation errors.
DbPreparedStatement prepare_database_statement(DatabaseManager& manager, const DbConnectionKey& key, std::string_view sql,
                                               bool confirmed, std::string_view lifecycle_message);

// The message the editor's pool road refuses transaction-control verbs with.
extern const std::string_view kDbLifecycleRefusal;
// The refusal of a text a read-only profile cannot be sure to read as its
// server will.
extern const std::string_view kDbUncertainReadOnlyRefusal;
// A statement that does not only read, or calls a function that acts
// outside its transaction, on a read-only connection.
extern const std::string_view kDbReadOnlyRefusal;

// 0 asks for 1 row; nothing above 5000.
std::uint64_t effective_row_limit(std::uint64_t max_rows);

// The guards, then the statement under the time limit. A cancelled read, and
// a cancelled write the server stopped, end in DbQueryCanceled; a write the
// server had already finished answers its count. Throws AppError.
DbQueryResult execute_database_query(DatabaseManager& manager, const DbConnectionKey& key, std::string_view sql,
                                     std::uint64_t max_rows, bool confirmed, const CancellationToken* cancel = nullptr,
                                     DbReadGuard read_guard = DbReadGuard::None);

// A statement that passed the guards, run as execute_database_query runs it.
DbQueryResult run_prepared_database_query(DatabaseManager& manager, const DbConnectionKey& key,
                                          const DbPreparedStatement& statement, std::uint64_t max_rows,
                                          const CancellationToken* cancel = nullptr,
                                          DbReadGuard read_guard = DbReadGuard::None);

// One guarded statement (or batch) on the pool. `stop` ends it on the server.
// Throws AppError (database failures mapped) or DbQueryCanceled when `stop`
// fired before a result.
DbQueryResult fetch_query_result(const DbConnectionKey& key, const DbPreparedStatement& statement,
                                 DatabaseManager& manager, std::uint64_t row_limit, const CancellationToken& stop,
                                 DbReadGuard read_guard = DbReadGuard::None);

// The rows of one read, captured off the driver, waiting to be decoded.
struct DbStreamedRows {
  DbFetchedRows fetched;
  DbEngine engine = DbEngine::Postgres;
  bool truncated = false;
};

// One read on a connection the caller holds: prepared (MySQL falls back to
// the text protocol for what it cannot prepare), one statement only, at
// most `row_limit` rows kept and the statement stopped on the server past
// them. Each row is turned into grid cells as it arrives, its kept values
// recorded under the connection key `key`. With `sent`, the read already
// went out in that pipeline, its rows next. Throws AppError, or
// DbQueryCanceled when `stop` fired.
DbStreamedRows read_rows(DatabaseManager& manager, const DbConnectionKey& key, DbDriverConnection& connection,
                         std::string_view sql, std::uint64_t row_limit, const CancellationToken& stop,
                         std::unique_ptr<DbPipeline> sent = nullptr);
// Names of the PostgreSQL types of the result that are not built in, from
// the server's catalog; a failed lookup leaves them unnamed.
DbPgTypeCatalog load_postgres_types(DbDriverConnection& connection, const std::vector<DbResultColumn>& columns);
// The result of a read, its cells recorded under the connection key.
DbQueryResult decode_fetched_rows(DatabaseManager& manager, const DbConnectionKey& key, DbStreamedRows streamed);
// Writes run one after the other on a connection the caller holds, through
// the text path without preparation, their counts summed (saturating). The
// first failure ends the run; in a batch, pieces without a word are not
// sent. A stop after some piece ran answers the count so far; before any,
// DbQueryCanceled. Throws AppError.
DbQueryResult run_writes(DbDriverConnection& connection, std::span<const std::string_view> pieces,
                         const CancellationToken& stop, bool batch);

// Whether the text holds a word outside quoted names: a statement to run.
bool has_sql_words(const LexedSql& lexed);

// Refuses a statement read by another reading than `connection`'s now (its
// session's quoting settings changed since the statement was classified).
void require_statement_reading(const DbPreparedStatement& statement, const DbDriverConnection& connection);
// The words of `statement` that a read-only PostgreSQL connection asks its
// catalog about before running it (see add_sql_function_words); none on
// other connections.
SqlFunctionWords denied_function_words(const DbPreparedStatement& statement);
// Asks the server's catalog, on the connection about to run the statement,
// whether one of `words` names a volatile function of an extension or of
// pg_catalog (an extension installed since the profile connected counts);
// refuses the statement with kDbReadOnlyRefusal when one does or the
// catalog cannot be read.
void refuse_denied_functions_now(const SqlFunctionWords& words, DbDriverConnection& connection);
void require_sql_dialect(const SqlDialect& read_by, const DbDriverConnection& connection);

// Whether the statement changes its connection's session (the current
// database, settings, the search path), so that the connection must not
// serve anyone after it.
bool changes_session_state(const LexedSql& lexed);

// Whether the text calls a function that the read-only `connection`'s
// server catalog names as acting outside the transaction.
bool calls_denied_function(const DbConnection& connection, const LexedSql& lexed);

}  // namespace qv
