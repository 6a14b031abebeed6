// The database state of the application: every window's connections, keyed
// by window and profile, and the per-connection registries of the query,
// transaction, catalog and cell-value features, with the locks that order
// connects, disconnects, catalog reads and interactive work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "database/cell_values.h"
#include "database/connection_key.h"
#include "database/pool.h"
#include "database/query_result.h"
#include "database/sql/functions.h"
#include "errors/app_error.h"
#include "performance/performance.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/memory.h"
#include "runtime/named_thread.h"
#include "runtime/oneshot.h"
#include "runtime/sync.h"
#include "runtime/timer.h"

namespace qv {


// One window's connection to one profile.
struct DbConnection {
  DbPool pool;
  // The database the pool is open on (PostgreSQL: "postgres" for a blank
  // one; SQLite: the trimmed file path).
  std::string database;
  std::optional<std::string> server_version;
  bool read_only = false;
  DbEngine engine = DbEngine::Postgres;
  std::optional<DbTlsMode> tls_mode;  // none for SQLite
  std::chrono::steady_clock::time_point connected_at;
  // How the server reads the statements sent to this pool, as its first
  // connection reported; a statement is classified by it before any
  // connection is lent, and runs only on a connection that still reads so.
  SqlDialect sql_dialect;
  // A read-only PostgreSQL profile's: the functions of the server's own
  // catalog that act outside the transaction, sorted; a statement calling
  // one is refused. Read once when the pool opened.
  std::shared_ptr<const std::vector<std::string>> denied_functions;
};

// How `engine` reads SQL with its default settings.
SqlDialect engine_sql_dialect(DbEngine engine);

// Per connection key: the turn of its metadata queue (one catalog read at a
// time) and the interactive operations that the queue gives way to.
struct KeyedLockEntry {
  // Taken exclusively: one permit, granted in request order.
  const std::shared_ptr<FifoRwLock> queue_lock = std::make_shared<FifoRwLock>();
  std::atomic<std::uint64_t> interactive_count{0};
  // Rung each time an interactive operation lowers the count.
  Notification interactive_done;
};

// The running statement executions and script runs, by connection key and
// execution id, each with the token it watches.
struct DbExecutionRegistry {
  using Map = std::map<std::pair<DbConnectionKey, std::string>, CancellationToken>;
  std::mutex mutex;
  Map entries;
};

// A transaction session, as the commands describe it.
enum class DbTransactionStatus { Active, Failed };
struct DbTransactionSession {
  std::string transaction_id;
  // The database the transaction was begun on; never updated.
  std::string database;
  // When the BEGIN succeeded (RFC 3339, UTC, "+00:00").
  std::string started_at;
  // Only the session's worker changes it, and only to Failed.
  DbTransactionStatus status = DbTransactionStatus::Active;
};
using DbSharedTransactionSession = std::shared_ptr<FifoRwGuarded<DbTransactionSession>>;

// Ends a session: its worker runs COMMIT (ROLLBACK when `commit` is false)
// and answers on `reply` with nothing or the failure.
struct DbTransactionControl {
  OneShot<std::optional<AppError>>::Promise reply;
  bool commit = false;
};
// The worker's answer to a statement: its result, canceled, or its failure.
struct DbTransactionCanceled {};
using DbStatementOutcome = std::variant<DbQueryResult, DbTransactionCanceled, AppError>;
// A statement the session's worker runs inside its transaction.
struct DbTransactionExecute {
  std::string sql;  // trimmed
  // The statement texts, when the text holds several.
  std::optional<std::vector<std::string>> statements;
  std::uint64_t max_rows = 1;  // 1..5000
  // Its rows are fetched and shown (a read), not counted as changes.
  bool fetches_rows = false;
  CancellationToken cancellation;
  OneShot<DbStatementOutcome>::Promise reply;
  // The statement changes its connection's session (USE, SET, ...): the
  // pinned connection must not go back to the pool afterwards.
  bool changes_session = false;
  // The reading the statement was classified by: it runs only while the
  // pinned connection still reads so.
  SqlDialect sql_dialect;
  // Only reads, by every rule: the settings behind the reading stay as they
  // were, and need not be read again afterwards.
  bool plain_read = false;
  // A read-only PostgreSQL profile: the words the catalog is asked about on
  // the pinned connection before the statement runs.
  SqlFunctionWords denied_words;
};
struct DbTransactionRequest {
  std::variant<DbTransactionControl, DbTransactionExecute> message;
};
inline constexpr std::size_t kDbTransactionQueueCapacity = 8;

// One registry entry: the session record and the sending end of its
// worker's request queue, and the worker's thread. Dropping the last
// reference closes the queue (the worker then rolls back and ends) and
// waits for the worker.
struct DbTransactionHandle {
  DbSharedTransactionSession session;
  std::shared_ptr<Channel<DbTransactionRequest>> requests;
  NamedThread worker;

  DbTransactionHandle() = default;
  DbTransactionHandle(const DbTransactionHandle&) = delete;
  DbTransactionHandle& operator=(const DbTransactionHandle&) = delete;
  ~DbTransactionHandle() {
    if (requests) requests->close();
  }
};

// The open transaction sessions of every window, by connection key.
using DbTransactionRegistry =
    FifoRwGuarded<std::unordered_map<DbConnectionKey, std::shared_ptr<DbTransactionHandle>>>;
inline constexpr std::size_t kDbMaxTransactionSessions = 16;

struct DbTableDetails;

// A cached table's details are filed under the connection, the database,
// the table, the schema and the metadata generation they were read in.
struct TableDetailsCacheKey {
  DbConnectionKey connection_key;
  std::string database;
  std::string table;
  std::optional<std::string> schema;
  std::uint64_t generation = 0;
  friend bool operator==(const TableDetailsCacheKey&, const TableDetailsCacheKey&) = default;
};
struct TableDetailsCacheKeyHash {
  std::size_t operator()(const TableDetailsCacheKey& key) const;
};

// The heap a large read freed goes back to the system a moment after the
// read, when its answer, which holds the cells, has gone out and been freed
// as well (once soon, once more for an answer slow to go out); reads in a
// row put it off and reuse the pages meanwhile.
struct DbHeapRelease {
  const std::shared_ptr<DeferredHeapRelease> heaps = std::make_shared<DeferredHeapRelease>();
  std::mutex mutex;
  TimerHandle soon;
  TimerHandle later;
};

struct DbColumn;

// The columns each table's last page found. The next page of the table is
// sent to the server along with its catalog check, its statement built from
// these, and kept only when the check finds they make the same statement.
struct DbTablePageColumns {
  std::mutex mutex;
  std::unordered_map<TableDetailsCacheKey, std::shared_ptr<const std::vector<DbColumn>>, TableDetailsCacheKeyHash> tables;
};

class DatabaseManager {
 public:
  using ConnectionMap = std::unordered_map<DbConnectionKey, DbConnection>;
  using TableDetailsCache =
      std::unordered_map<TableDetailsCacheKey, std::shared_ptr<const DbTableDetails>, TableDetailsCacheKeyHash>;

  explicit DatabaseManager(std::shared_ptr<PerformanceRecorder> performance) : performance(std::move(performance)) {}

  // Where connects, pools, queries and catalog reads record their spans.
  const std::shared_ptr<PerformanceRecorder> performance;
  const std::shared_ptr<DbTransactionRegistry> transactions = std::make_shared<DbTransactionRegistry>();
  // Taken exclusively, in arrival order, by every begin, commit, rollback,
  // script run and disconnect of the whole application, and by a connect
  // just before it swaps the key's pool. Taken before the registry's lock,
  // never while holding it.
  const std::shared_ptr<FifoRwLock> transaction_control_lock = std::make_shared<FifoRwLock>();
  // Serialises every connect, database switch and disconnect of all keys;
  // taken exclusively. Statements never take it.
  const std::shared_ptr<FifoRwLock> connect_lock = std::make_shared<FifoRwLock>();
  FifoRwGuarded<ConnectionMap> connections;
  DbExecutionRegistry executions;
  FifoRwGuarded<std::unordered_map<DbConnectionKey, std::uint64_t>> metadata_generations;
  FifoRwGuarded<TableDetailsCache> table_details_cache;
  DbTablePageColumns table_page_columns;
  CellValueStore cell_values;
  DbHeapRelease heap_release;
  std::mutex keyed_locks_mutex;
  std::unordered_map<DbConnectionKey, std::shared_ptr<KeyedLockEntry>> keyed_locks;
};

std::shared_ptr<DatabaseManager> create_database_manager(std::shared_ptr<PerformanceRecorder> performance);

// A copy of the key's entry (its pool shared), or the validation error
// "Conecte este perfil de banco de dados antes de usá-lo.".
DbConnection require_connected_database(DatabaseManager& manager, const DbConnectionKey& key);
// A copy of the key's entry, or none.
std::optional<DbConnection> find_connected_database(DatabaseManager& manager, const DbConnectionKey& key);

// The key's entry, created on first use; the same entry until the key is
// disconnected.
std::shared_ptr<KeyedLockEntry> get_keyed_async_lock(DatabaseManager& manager, const DbConnectionKey& key);

// The pool spans of one interactive acquisition: the wait in milliseconds
// and the pool's open connections just before and after it.
void record_db_pool_metrics(PerformanceRecorder& performance, const DbConnection& connection, std::uint64_t wait_ms,
                            std::uint32_t pool_size_before, std::uint32_t pool_size_after);

// The tokens of the key's executions, in map order; the caller holds the
// registry's mutex and removes the entries.
std::vector<CancellationToken> collect_execution_tokens(const DbExecutionRegistry::Map& entries,
                                                        const DbConnectionKey& key);
// Removes the key's executions and cancels their tokens; never waits for
// them to stop.
void cancel_profile_executions(DatabaseManager& manager, const DbConnectionKey& key);

// Removes the key's transaction session from the registry (write lock
// only); the caller holds the transaction lock. None when there was none.
std::shared_ptr<DbTransactionHandle> take_transaction_session(DatabaseManager& manager, const DbConnectionKey& key);

// Raises the key's metadata generation and drops its cached table details.
void invalidate_database_metadata(DatabaseManager& manager, const DbConnectionKey& key);

// Copies of the keys of the profile: its connections in every window.
std::vector<DbConnectionKey> collect_profile_connection_keys(const DatabaseManager::ConnectionMap& connections,
                                                             const std::string& profile_id);

// Closes the pool: nothing is lent any more, idle connections close, and the
// call returns once every lent connection has come back and closed.
void close_database_pool(const DbPool& pool);

// Ends everything of one key under the connect lock: its executions, its
// transaction session (rolled back), its metadata, its entry and pool, its
// per-key lock. Never fails and closes no tunnel.
void disconnect_database_profile(DatabaseManager& manager, const DbConnectionKey& key);
// The profile's connections in every window, one after the other.
void disconnect_database_on_profile_change(DatabaseManager& manager, const std::string& profile_id);
// The window's connections, one after the other.
void disconnect_window_databases(DatabaseManager& manager, const std::string& window_label);

}  // namespace qv
