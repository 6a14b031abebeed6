// The small interface every database engine is reached through: connect
// settings, one physical connection that runs one statement at a time, its
// streamed rows with typed reads, and the failures the engines report. The
// engines themselves (libpq, MariaDB Connector/C, SQLite) live in their own
// source files; nothing outside them includes an engine's header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "credentials/secret_string.h"
#include "database/sql/lexer.h"
#include "profiles/profile.h"
#include "runtime/waits.h"

namespace qv {

class CancellationToken;

using DbDeadline = std::chrono::steady_clock::time_point;

// The longest a statement may run. No wait on a server lasts longer: one
// silent for that long is not answering.
inline constexpr NamedWait kDbQueryTimeLimit{"db.query.time_limit", std::chrono::seconds(60)};
// How long a server asked to stop a statement may stay silent before its
// connection is given up and closed: a server that answers at all answers a
// stop at once.
inline constexpr NamedWait kDbStopAnswer{"db.stop_answer", std::chrono::seconds(3)};

// ---- failures ---------------------------------------------------------------

// The causes an engine's failure is sorted into; the user sees only what
// map_database_error makes of them.
enum class DbErrorCase {
  Configuration,  // settings the engine refuses (TLS mode, certificate files)
  Database,       // the server (or SQLite) answered with an error
  Io,             // the network or the file could not be reached
  Tls,            // the TLS handshake or the certificate check failed
  RowNotFound,    // a statement that had to return a row returned none
  PoolTimedOut,   // no connection within the deadline
  PoolClosed,     // the pool was closed
  TooLarge,       // the server's answer was larger than the client takes
  Other,          // protocol, decoding, a refused argument and the rest
};

// An error the server raised: its own message and codes.
struct DbServerError {
  std::string message;
  // PostgreSQL: the SQLSTATE; MySQL: the error number; SQLite: the extended
  // result code; each in decimal text where it is a number.
  std::string code;
  std::optional<std::string> sql_state;  // PostgreSQL and MySQL
  // PostgreSQL: the 1-based character position in the statement sent.
  std::optional<std::uint64_t> position;
};

class DbError : public std::exception {
 public:
  // `detail` is for logs only (never shown; never holds a secret).
  DbError(DbErrorCase cause, std::string detail) : cause(cause), detail(std::move(detail)) {}
  explicit DbError(DbServerError server_error)
      : cause(DbErrorCase::Database), detail(server_error.message), server(std::move(server_error)) {}

  const char* what() const noexcept override { return detail.c_str(); }

  DbErrorCase cause;
  std::string detail;
  std::optional<DbServerError> server;
  // A failure worth another attempt while a connection is being opened: the
  // server refused the TCP connection, or PostgreSQL answered "too many
  // connections" (53300) or "starting up" (57P03).
  bool retry_connect = false;
};

// ---- settings ---------------------------------------------------------------

// Everything one pool's connections are opened with. Nothing else (the
// environment, files in the home folder) changes what a connection is.
struct DbConnectSettings {
  DbEngine engine = DbEngine::Postgres;
  std::string host;
  std::uint16_t port = 0;  // 0: the engine's usual port
  std::string username;
  std::optional<SecretString> password;
  // PostgreSQL: the database to open; MySQL: the default database (empty:
  // none); SQLite: the file path exactly as given.
  std::string database;
  DbTlsMode tls_mode = DbTlsMode::Prefer;
  std::optional<std::string> ca_file;
  // The name the server certificate must carry when it is not `host` (a
  // PostgreSQL connection through a tunnel still checks the profile's host).
  std::optional<std::string> tls_server_name;
  // SQLite: open the file read-only.
  bool read_only = false;
};

// ---- statements and rows ----------------------------------------------------

// A statement parameter: SQL NULL, or a text passed with its length (it may
// hold any byte, U+0000 included).
using DbParam = std::optional<std::string>;

// One result column as the engine describes it.
struct DbResultColumn {
  std::string name;
  // PostgreSQL: the type's OID; MySQL: the protocol's column type; SQLite: 0.
  std::uint32_t type = 0;
  // MySQL: the column flags (UNSIGNED, BINARY, ENUM ...); 0 elsewhere.
  std::uint32_t flags = 0;
  // MySQL: the display length; PostgreSQL: the type modifier.
  std::int64_t length = 0;
  std::uint32_t decimals = 0;  // MySQL
  std::uint32_t charset = 0;   // MySQL character set number (63: binary)
  std::string declared_type;   // SQLite: the column's declared type, if any
};

// How SQLite stored one value (it types values, not columns).
enum class DbStorageClass { Null, Integer, Real, Text, Blob };

// The rows of one statement, read one at a time as they arrive. Reads refer
// to the current row. A stream dropped (or stopped) before its end stops the
// statement on the server and drains what was already sent, so the
// connection can serve the next statement.
class DbRows {
 public:
  virtual ~DbRows() = default;

  virtual const std::vector<DbResultColumn>& columns() const = 0;
  // Moves to the next row: false at the end, after which affected_rows()
  // holds. Throws DbError (a cancelled statement fails like any other).
  virtual bool next() = 0;
  // Ends the statement before its last row (the server stops working on
  // it); the stream is at its end afterwards. Throws DbError.
  virtual void stop() = 0;
  // Rows the statement changed (MySQL: rows it found, for UPDATE).
  virtual std::uint64_t affected_rows() const = 0;

  // Typed reads of the current row. Each gives no value for SQL NULL and
  // throws DbError (case Other) when the column's type does not fit the read.
  virtual bool is_null(std::size_t column) const = 0;
  virtual std::optional<std::int64_t> get_i64(std::size_t column) const = 0;
  virtual std::optional<std::uint64_t> get_u64(std::size_t column) const = 0;
  virtual std::optional<double> get_f64(std::size_t column) const = 0;
  // Any value as the text the engine gives for it (PostgreSQL's text form,
  // MySQL's string form, SQLite's text conversion).
  virtual std::optional<std::string> get_text(std::size_t column) const = 0;
  // A binary value's bytes (PostgreSQL bytea decoded, MySQL and SQLite
  // blobs); text values give their bytes too.
  virtual std::optional<std::string> get_bytes(std::size_t column) const = 0;
  // The bytes get_bytes gives, where they lie in the driver's current row,
  // without a copy: a value of hundreds of megabytes is then held once, not
  // once more for every reader on its way to the grid. Valid until the row
  // is released or the next row is asked for. False for SQL NULL and where
  // the driver holds no such bytes (a value it must decode first, a
  // number); get_bytes is then the read.
  virtual bool view_bytes(std::size_t /*column*/, std::string_view& /*out*/) const { return false; }
  // The length of what get_bytes gives, where the driver knows it before
  // the value is read out of the client library's buffers (MySQL's
  // prepared rows); none otherwise and for SQL NULL.
  virtual std::optional<std::uint64_t> bytes_length(std::size_t /*column*/) const { return std::nullopt; }
  // Hands what get_bytes gives to `piece` in order, a part at a time, so
  // that a value the client library holds is not copied out whole; false
  // for SQL NULL.
  virtual bool read_bytes_in_pieces(std::size_t column, const std::function<void(std::string_view)>& piece) const {
    std::string_view view;
    if (view_bytes(column, view)) {
      piece(view);
      return true;
    }
    const std::optional<std::string> bytes = get_bytes(column);
    if (!bytes) return false;
    piece(*bytes);
    return true;
  }
  // SQLite: how the current row's value is stored; none for other engines.
  virtual std::optional<DbStorageClass> storage_class(std::size_t) const { return std::nullopt; }
  // Frees the current row once its values have been read out of it, before
  // the next row is asked for; reads of it fail afterwards.
  virtual void release_row() {}
};

// Two reads sent together, so that both cost one round trip: the first's
// rows are read, then the second's. The second runs only when the first
// succeeded. Dropping the pair before its end drains both, as dropping rows
// does, and leaves the connection ready for the next statement.
class DbReadPair {
 public:
  virtual ~DbReadPair() = default;
  virtual DbRows& first() = 0;
  // Reads what is left of the first's rows, then gives the second's. Throws
  // DbError: the first's failure, or the second's, or that the second did
  // not run.
  virtual DbRows& second() = 0;
};

// Statements sent together, so that all cost one round trip: each one's
// rows are read in turn, and each runs only when every one before it
// succeeded (the server skips the rest after a failure). Dropping the
// pipeline before its end drains what is left, as dropping rows does, and
// leaves the connection ready for the next statement (or broken).
class DbPipeline {
 public:
  virtual ~DbPipeline() = default;
  // Reads what is left of the current statement's rows to their end (not
  // stopped: a stop could reach the server while it already runs the next
  // one), then gives the next statement's rows; `cancel` stops that
  // statement. The first call gives the first statement's. Throws DbError:
  // a failure of the statement before, or this one's, or that it did not
  // run.
  virtual DbRows& next(const CancellationToken* cancel = nullptr) = 0;
};

// What one statement of a pipeline does.
enum class DbPipelinedStep : std::uint8_t {
  // Parsed, bound and run as a statement of its own.
  Run,
  // PostgreSQL, in `before` and followed by its BindParsed: only parsed, as
  // the pipeline's unnamed statement, which resolves its names now; its
  // answer has no rows. What runs before the BindParsed can see what the
  // names were found to be.
  Parse,
  // Runs the statement kept for `sql` (as query_cached does), kept now if it
  // is not yet.
  RunKept,
  // PostgreSQL, where the connection binds_apart(): binds the statement the
  // last Parse of the pipeline parsed into the pipeline's named portal, and
  // runs nothing. The server reads the text's names for the last time now
  // (a change to the catalog since the Parse may have it read them again);
  // a DECLARE's query is planned only when the portal runs. `sql` is the
  // statement's text.
  BindParsed,
  // Runs the portal BindParsed made. `sql` is the statement's text.
  RunBound,
};

// The name of the portal BindParsed binds into: a FETCH may read it too,
// as it reads a cursor.
inline constexpr std::string_view kDbBoundPortal = "qv_bound";

// One statement of a pipeline other than the kept one.
struct DbPipelined {
  std::string_view sql;
  std::span<const DbParam> params;
  DbPipelinedStep step = DbPipelinedStep::Run;
};

// PostgreSQL: fails where the session holds a statement made by SQL's
// PREPARE, which may stand under the name of a statement the connection
// keeps, to answer for it. Sent as a new statement (it is never kept itself)
// ahead of kept statements whose answer must be their own. No row where
// there is none, a failure on the first one.
extern const std::string_view kPostgresStatementsPreparedBySql;

// PostgreSQL: what the catalog's gate in front of the agent's reads found
// on one connection, and in which state of the server's commits: every
// word, name and operator held here led to nothing but the server's own
// then. While the server has committed nothing since, that still holds;
// the server makes sure of it where a later read's gate would read the
// catalog again. Kept with the connection, never read by the driver.
struct DbCheckedCatalog {
  // The state of the server's commits the checks saw; empty: none held.
  std::string state;
  // A later gate found the same state: the server commits seldom enough
  // for the state alone to be asked about.
  bool confirmed = false;
  // Whether the checks closed on volatile functions, and what they found of
  // the database's types read by a function of the owner's.
  bool volatile_closes = false;
  bool types_of_own_input = false;
  std::unordered_set<std::string> words;
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> operators;
};

// The transaction state a connection reports after its last statement.
enum class DbTransactionState {
  Idle,           // outside a transaction
  InTransaction,  // inside one
  Failed,         // inside one that an error aborted (PostgreSQL)
};

// One physical connection. Its statement calls run on one thread at a time;
// cancel() may be called from any thread.
class DbDriverConnection {
 public:
  virtual ~DbDriverConnection() = default;

  virtual DbEngine engine() const = 0;

  // Runs one statement with its parameters; a text with a second statement
  // is refused. With `cancel`, cancelling the token stops the statement on
  // the server. The rows must be read or dropped before the next call.
  virtual std::unique_ptr<DbRows> query(std::string_view sql, std::span<const DbParam> params,
                                        const CancellationToken* cancel = nullptr) = 0;
  // Runs one read as query() does. Where the engine keeps statements, one
  // whose text has run before on this connection is kept prepared by that
  // text, so that later runs skip the server's parsing and planning; only
  // outside a transaction, where a failed run leaves nothing behind. A kept
  // statement keeps the objects its names found when it was prepared (a
  // table created later in a schema searched first is not seen), so it is
  // for texts that name what they read in full, not for the user's own.
  virtual std::unique_ptr<DbRows> query_cached(std::string_view sql, std::span<const DbParam> params,
                                               const CancellationToken* cancel = nullptr) {
    return query(sql, params, cancel);
  }
  // query_cached(first) and query(second) in one round trip. None where the
  // engine cannot, inside a transaction, or while `first` is not kept yet
  // (a text kept by its second run): the caller then runs them one by one.
  // Throws DbError; the first's failure, like query()'s, may come from here.
  std::unique_ptr<DbReadPair> query_pair(std::string_view first, std::span<const DbParam> first_params,
                                         std::string_view second, std::span<const DbParam> second_params,
                                         const CancellationToken* cancel = nullptr);
  // query_cached(first), then each of `then` by query(), in one round trip
  // (see DbPipeline), under the same conditions as query_pair; the first
  // statement's rows come with the first next(). With `reset_after`, the
  // statements of reset_session follow in the same round trip, apart from
  // the others, so that they run whatever those did: see
  // finish_pipelined_reset. Where `then` begins with a BEGIN, the rest of
  // `then` must run in that transaction, which the reset rolls back: it
  // then leaves out what the rollback takes back. None where it cannot, and
  // then nothing was sent.
  std::unique_ptr<DbPipeline> query_pipeline(std::string_view first, std::span<const DbParam> first_params,
                                             std::span<const DbPipelined> then, bool reset_after) {
    return query_pipeline_after({}, first, first_params, then, reset_after);
  }
  // True where a pipeline may bind a parsed statement apart from its run
  // (DbPipelinedStep::BindParsed and RunBound), which then go in its round
  // trip like the others.
  virtual bool binds_apart() const { return false; }
  // query_pipeline with the statements of `before` sent ahead of `first`
  // (none of them a RunBound), their answers coming first. Where a BEGIN
  // stands among `before`, everything after it runs in that transaction,
  // as where `then` begins with one. Where one of them parses a statement,
  // `first` is kept at once, as RunKept statements are.
  virtual std::unique_ptr<DbPipeline> query_pipeline_after(std::span<const DbPipelined> /*before*/,
                                                           std::string_view /*first*/,
                                                           std::span<const DbParam> /*first_params*/,
                                                           std::span<const DbPipelined> /*then*/,
                                                           bool /*reset_after*/) {
    return nullptr;
  }
  // After a pipeline sent with `reset_after` and read to its end: true when
  // its session reset answered completely and without an error and no
  // statement went on the connection since, the session then being as
  // reset_session leaves it once the follow-ups that answer asks for have
  // run here (which reset_session would run too). False otherwise: the
  // session is to be reset as usual. Throws DbError when a follow-up fails.
  virtual bool finish_pipelined_reset(DbDeadline /*deadline*/) { return false; }
  // PostgreSQL: true while the session surely holds no statement made by
  // SQL's PREPARE: a caller saw the guard (kPostgresStatementsPreparedBySql)
  // find none and said so with note_no_statement_prepared_by_sql, and since
  // then no statement went on the connection (or only those the caller
  // answered for by saying so again after sending them).
  virtual bool holds_no_statement_prepared_by_sql() const { return false; }
  virtual void note_no_statement_prepared_by_sql() {}
  // PostgreSQL: whether the database holds a type that depends on a
  // function that is not the server's own (its input function among
  // them), as a caller saw it and said so with note_types_of_own_input;
  // false until one did. That it holds one is kept: a caller that is told
  // none still looks again before each read.
  virtual bool types_of_own_input() const { return false; }
  virtual void note_types_of_own_input(bool /*held*/) {}
  // PostgreSQL: see DbCheckedCatalog; none elsewhere.
  virtual DbCheckedCatalog* checked_catalog() { return nullptr; }
  // PostgreSQL: the server's version as a number (150004 for 15.4); 0
  // elsewhere.
  virtual std::uint32_t server_version() const { return 0; }
  // Runs one statement without parameters and without preparing it (MySQL's
  // text protocol: BEGIN, COMMIT, statements that cannot be prepared).
  virtual std::unique_ptr<DbRows> query_text(std::string_view sql, const CancellationToken* cancel = nullptr) = 0;

  // Runs one statement without parameters and drops its rows, finished by
  // `deadline` (a connection's set-up, a probe): one that outlives it leaves
  // the connection broken and fails with PoolTimedOut.
  virtual void execute_within(std::string_view sql, DbDeadline deadline) = 0;

  // Puts the session back as it was opened, whatever statements left on it
  // (a transaction, which is rolled back, settings, variables, temporary
  // tables, prepared statements, cursors, session locks), and runs the
  // connection's own set-up again; statements
  // the connection kept prepared are forgotten. What a pool then sets on
  // top of it is the pool's to run again. Throws DbError: the connection is
  // then not lent again.
  virtual void reset_session(DbDeadline deadline);

  // BEGIN, COMMIT and ROLLBACK as plain statements.
  void begin();
  void commit();
  void rollback();

  // What the connection itself reports, not what its statements said.
  virtual DbTransactionState transaction_state() const = 0;
  // False when MySQL's autocommit was switched off for the session.
  virtual bool autocommit() const = 0;
  // The connection can no longer be used (lost, or left mid-statement).
  virtual bool is_broken() const = 0;
  // Whether the session settings it was opened with still hold (a read-only
  // PostgreSQL session that a statement switched back to read-write does not).
  virtual bool session_intact() const = 0;
  // How this session reads SQL text: its engine's quoting with the settings
  // that change it, as the server last reported them (PostgreSQL's
  // standard_conforming_strings, MySQL's NO_BACKSLASH_ESCAPES and
  // ANSI_QUOTES).
  virtual SqlDialect sql_dialect() const = 0;
  // Reads again the settings behind sql_dialect() that the server does not
  // report by itself, after a statement that may have changed them.
  // Throws DbError.
  virtual void reload_sql_dialect(DbDeadline /*deadline*/) {}
  // Whether the client library's own buffers grew large enough that an idle
  // connection should not keep them: a very large row or statement went
  // through it, and the library never shrinks them. Closing the connection
  // gives that memory back.
  virtual bool holds_large_buffers() const { return false; }

  // Asks the server to stop the statement running now; never waits for the
  // server. Harmless while no statement runs.
  virtual void cancel() = 0;
  // Gives the connection up, from any thread: the statement running is
  // asked to stop, and every wait on the server ends at once, now and from
  // now on; the connection is broken. For closing a pool whose users must
  // not wait for a server that may never answer.
  virtual void abandon() { cancel(); }
  // Waits until every stop asked by cancel() has reached the server, so a
  // late request cannot stop the next statement. False when that did not
  // happen by `deadline` (the connection should then be closed).
  virtual bool settle_cancels(DbDeadline deadline) = 0;
};

// Opens physical connections with one pool's settings; owns the password.
class DbConnector {
 public:
  virtual ~DbConnector() = default;
  // One attempt, finished by `deadline`: a timed-out attempt fails with
  // PoolTimedOut. Cancelling `cancel` ends it the same way.
  virtual std::shared_ptr<DbDriverConnection> connect(DbDeadline deadline, const CancellationToken* cancel) = 0;
  // Overwrites the password; no connection can be opened afterwards.
  virtual void wipe_secrets() = 0;
};

std::unique_ptr<DbConnector> make_postgres_connector(DbConnectSettings settings);
std::unique_ptr<DbConnector> make_mysql_connector(DbConnectSettings settings);
std::unique_ptr<DbConnector> make_sqlite_connector(DbConnectSettings settings);
std::unique_ptr<DbConnector> make_connector(DbConnectSettings settings);

// Runs `sql` and gives the first column of its first row as text; none when
// there is no row or the value is NULL. Throws DbError.
std::optional<std::string> query_first_text(DbDriverConnection& connection, std::string_view sql);
// Runs `sql` and reads it to its end; the number of rows it changed.
std::uint64_t execute_statement(DbDriverConnection& connection, std::string_view sql,
                                std::span<const DbParam> params = {});

}  // namespace qv
