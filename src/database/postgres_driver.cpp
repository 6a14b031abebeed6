// PostgreSQL through libpq. Statements always use the extended protocol (one
// statement per call, parameters apart from the text); rows come one at a
// time in single-row mode. Connections are opened, and used, without
// blocking, so that every wait on the server is the driver's own: it counts
// what libpq and the TLS session already hold, and the deadline, a stop and
// the connection's abandonment cut it short.
#include <libpq-fe.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "database/client_libraries.h"
#include "database/driver.h"
#include "database/driver_support.h"
#include "database/pg_wire.h"
#include "logging/log.h"
#include "runtime/cancellation.h"
#include "runtime/deadline.h"
#include "ssh/transport.h"
#include "text/ascii.h"

namespace qv {

const std::string_view kPostgresStatementsPreparedBySql =
    "SELECT ('a statement made by PREPARE: ' OPERATOR(pg_catalog.||) s.name)::pg_catalog.int4 FROM "
    "pg_catalog.pg_prepared_statement() s WHERE s.from_sql";

namespace {

constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr std::uint16_t kPostgresDefaultPort = 5432;
// Statements kept prepared per connection, and the longest text kept.
constexpr std::size_t kKeptStatements = 32;
constexpr std::size_t kKeptTextBytes = 64 * 1024;
constexpr std::string_view kQueryCanceledState = "57014";
constexpr std::string_view kStatementMissingState = "26000";
constexpr std::string_view kFeatureNotSupportedState = "0A000";
// What DISCARD ALL stands for but the prepared statements, the cached plans
// and the session locks (cursors, the session's role, every setting,
// LISTEN, temporary tables, sequence state), one statement each: written
// as one text for the simple protocol, sent one by one in a pipeline.
constexpr std::array<std::string_view, 6> kSessionReset = {
    "CLOSE ALL", "SET SESSION AUTHORIZATION DEFAULT", "RESET ALL", "UNLISTEN *", "DISCARD TEMP", "DISCARD SEQUENCES"};
// A read-only profile's own setting, set again after RESET ALL in the same
// round trip (the statements commit as one).
constexpr std::string_view kSessionReadOnly = "SET default_transaction_read_only = on";
// The session locks go, in the statement that asks whether dblink is
// installed, whether a prepared statement is there that is not one this
// connection keeps (the list of those follows), and whether postgres_fdw is
// installed: one statement planned instead of several. A statement made by
// SQL's PREPARE is never one of them, whatever its name: a function that
// put its own in place of a kept one is seen. The simple protocol's text
// carries the list; the pipelined one takes it as a parameter and is kept
// prepared, behind the guard below. Every function and operator is named
// by pg_catalog's name, so that none of the database owner's (in a schema
// searched first, or a better fit) answers instead.
#define QV_SESSION_RESET_QUESTIONS_HEAD                                                                      \
  "SELECT pg_catalog.pg_advisory_unlock_all(), EXISTS (SELECT FROM pg_catalog.pg_extension WHERE extname "       \
  "OPERATOR(pg_catalog.=) 'dblink'), EXISTS (SELECT FROM pg_catalog.pg_prepared_statement() s WHERE s.from_sql " \
  "OR NOT s.name OPERATOR(pg_catalog.=) ANY ("
#define QV_SESSION_RESET_QUESTIONS_TAIL \
  ")), EXISTS (SELECT FROM pg_catalog.pg_extension WHERE extname OPERATOR(pg_catalog.=) 'postgres_fdw')"
constexpr std::string_view kSessionResetQuestionsBefore = QV_SESSION_RESET_QUESTIONS_HEAD "'{";
constexpr std::string_view kSessionResetQuestionsAfter = "}'::pg_catalog.text[]" QV_SESSION_RESET_QUESTIONS_TAIL;
constexpr std::string_view kSessionResetQuestionsKept =
    QV_SESSION_RESET_QUESTIONS_HEAD "$1::pg_catalog.text[]" QV_SESSION_RESET_QUESTIONS_TAIL;
#undef QV_SESSION_RESET_QUESTIONS_TAIL
#undef QV_SESSION_RESET_QUESTIONS_HEAD
// The questions' answer: the locks' column, then dblink, a stray prepared
// statement, postgres_fdw.
constexpr std::size_t kResetAnswers = 4;
// Every named dblink connection, and the unnamed one, which no function
// lists, where there is one.
constexpr std::string_view kCloseDblinkConnections =
    "DO $qv$DECLARE s text; c text; BEGIN SELECT n.nspname INTO s FROM pg_catalog.pg_extension e JOIN "
    "pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) e.extnamespace WHERE e.extname "
    "OPERATOR(pg_catalog.=) 'dblink'; IF s IS NULL THEN RETURN; END IF; FOR c IN EXECUTE "
    "pg_catalog.format('SELECT pg_catalog.unnest(%I.dblink_get_connections())', s) LOOP EXECUTE "
    "pg_catalog.format('SELECT %I.dblink_disconnect($1)', s) USING c; END LOOP; BEGIN EXECUTE "
    "pg_catalog.format('SELECT %I.dblink_disconnect()', s); EXCEPTION WHEN OTHERS THEN NULL; END; END$qv$";
// The connections postgres_fdw keeps open in the backend for the foreign
// tables a read went through; a version too old to have the function has
// nothing to do.
constexpr std::string_view kClosePostgresFdwConnections =
    "DO $qv$DECLARE s text; BEGIN SELECT n.nspname INTO s FROM pg_catalog.pg_extension e JOIN "
    "pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) e.extnamespace WHERE e.extname "
    "OPERATOR(pg_catalog.=) 'postgres_fdw'; IF s IS NULL THEN RETURN; END IF; EXECUTE "
    "pg_catalog.format('SELECT %I.postgres_fdw_disconnect_all()', s); EXCEPTION WHEN undefined_function THEN "
    "NULL; END$qv$";

// The server's own word that a kept statement cannot run as prepared: it
// is gone (a DEALLOCATE ALL, a DISCARD ALL), or the tables it reads changed
// the shape of its result. Both are raised while the statement is looked up
// or checked, before any of it runs; the same codes raised by the
// statement's own work (a function it calls) come from another routine or
// with a context, and that run is not repeated.
bool stale_statement_error(std::string_view code, std::string_view where, bool has_context) {
  return !has_context && ((code == kStatementMissingState && where == "FetchPreparedStatement") ||
                          (code == kFeatureNotSupportedState && where == "RevalidateCachedQuery"));
}
bool stale_statement_result(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* routine = PQresultErrorField(result, PG_DIAG_SOURCE_FUNCTION);
  if (!state || !routine) return false;
  return stale_statement_error(state, routine, PQresultErrorField(result, PG_DIAG_CONTEXT) != nullptr);
}
// What a pipeline's statement answers when one before it failed: the
// server skipped it.
constexpr std::string_view kSkippedAfterFailure = "statement not run: the one before it failed";
// A path that can never exist (a child of a character device): libpq treats
// it as "no such file" and so never falls back to ~/.postgresql.
constexpr std::string_view kNoFile = "/dev/null/quorvalent-none";

void ignore_notice(void*, const char*) {}

bool is_integer_type(Oid type) { return type == kInt2Oid || type == kInt4Oid || type == kInt8Oid; }

// The bytes of the values of a one-row result.
std::size_t row_bytes(const PGresult* result) {
  std::size_t bytes = 0;
  for (int i = 0; i < PQnfields(result); ++i) bytes += static_cast<std::size_t>(PQgetlength(result, 0, i));
  return bytes;
}

// The server's message and codes, or the client's failure when the server
// sent none (the connection was lost, for example).
DbError result_error(const PGresult* result, bool connection_lost) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (!state) {
    return DbError(connection_lost ? DbErrorCase::Io : DbErrorCase::Other, PQresultErrorMessage(result));
  }
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  DbServerError server{primary ? primary : "", state, std::string(state), std::nullopt};
  if (const char* position = PQresultErrorField(result, PG_DIAG_STATEMENT_POSITION)) {
    server.position = parse_u64(position);
  }
  return DbError(std::move(server));
}

// The server error inside a libpq connection message written with verbose
// errors: "...failed: FATAL:  28P01: password authentication failed ...".
std::optional<DbServerError> server_error_in(std::string_view message) {
  for (std::size_t at = message.find(":  "); at != std::string_view::npos; at = message.find(":  ", at + 1)) {
    const std::size_t code_at = at + 3;
    if (code_at + 7 > message.size() || message.substr(code_at + 5, 2) != ": ") continue;
    const std::string_view code = message.substr(code_at, 5);
    const bool valid = std::all_of(code.begin(), code.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
    });
    if (!valid) continue;
    std::string_view text = message.substr(code_at + 7);
    text = text.substr(0, text.find('\n'));
    return DbServerError{std::string(text), std::string(code), std::string(code), std::nullopt};
  }
  return std::nullopt;
}

class PgConnection;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digits of a bytea value in the hex form ("\\x" and two digits a
// byte, the server's default); none for the older escape form, or anything
// else libpq alone can make sense of.
std::optional<std::string_view> hex_bytea_digits(std::string_view text) {
  if (!text.starts_with("\\x") || text.size() % 2 != 0) return std::nullopt;
  text.remove_prefix(2);
  for (const char c : text) {
    if (hex_digit(c) < 0) return std::nullopt;
  }
  return text;
}

// Whole pairs of hex digits into `out`, one byte each.
void decode_hex_digits(std::string_view digits, char* out) {
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    *out++ = static_cast<char>(hex_digit(digits[i]) << 4 | hex_digit(digits[i + 1]));
  }
}

// A bytea value is decoded this much at a time when read in pieces.
constexpr std::size_t kByteaPieceBytes = 1u << 20;

// The most the statements of a pipeline may hold, texts and values
// together; well within what a socket takes before its peer reads.
constexpr std::size_t kPipelinedBytes = 8 * 1024;

// The longest message the server may answer the driver's own stretch with
// (its statements are the product's own, with a few short rows each).
constexpr std::size_t kWireMessageBytes = 16u << 20;
// The stretch's answers are taken off the connection this much at a time
// (more where a message that long is under way).
constexpr std::size_t kWireBlockBytes = 64u << 10;

// What one statement of the driver's own stretch of a pipeline is answered
// with, and where that answer ends.
enum class PgWireStep : std::uint8_t {
  Parse,  // ParseComplete
  Bind,   // BindComplete
  Run,    // CommandComplete or EmptyQueryResponse, after its rows
};

// The typed reads of a row whose values are PostgreSQL's text forms,
// whoever holds the row: libpq's result, or the driver itself for a stretch
// of a pipeline it wrote.
class PgTextRows : public DbRows {
 public:
  const std::vector<DbResultColumn>& columns() const override { return columns_; }

  bool is_null(std::size_t column) const override { return value_at(checked(column)) == nullptr; }
  std::optional<std::int64_t> get_i64(std::size_t column) const override {
    if (is_null(column)) return std::nullopt;
    if (!is_integer_type(columns_[column].type)) throw column_type_mismatch("integer", column);
    return parse_i64(value(column));
  }
  std::optional<std::uint64_t> get_u64(std::size_t column) const override {
    if (is_null(column)) return std::nullopt;
    const Oid type = columns_[column].type;
    if (!is_integer_type(type) && type != kOidOid) throw column_type_mismatch("unsigned integer", column);
    const auto parsed = parse_u64(value(column));
    if (!parsed) throw column_type_mismatch("unsigned integer", column);
    return parsed;
  }
  std::optional<double> get_f64(std::size_t column) const override {
    if (is_null(column)) return std::nullopt;
    const Oid type = columns_[column].type;
    if (type != kFloat4Oid && type != kFloat8Oid) throw column_type_mismatch("floating-point", column);
    return parse_f64(value(column));
  }
  std::optional<std::string> get_text(std::size_t column) const override {
    if (is_null(column)) return std::nullopt;
    return std::string(value(column));
  }
  bool view_bytes(std::size_t column, std::string_view& out) const override {
    // A bytea arrives escaped: get_bytes decodes it.
    if (is_null(column) || columns_[column].type == kByteaOid) return false;
    out = value(column);
    return true;
  }
  std::optional<std::uint64_t> bytes_length(std::size_t column) const override {
    if (is_null(column) || columns_[column].type != kByteaOid) return std::nullopt;
    const auto digits = hex_bytea_digits(value(column));
    if (!digits) return std::nullopt;
    return digits->size() / 2;
  }
  bool read_bytes_in_pieces(std::size_t column, const std::function<void(std::string_view)>& piece) const override {
    if (is_null(column)) return false;
    const auto digits = columns_[column].type == kByteaOid ? hex_bytea_digits(value(column)) : std::nullopt;
    if (!digits) return DbRows::read_bytes_in_pieces(column, piece);
    std::string buffer(kByteaPieceBytes, '\0');
    for (std::size_t at = 0; at < digits->size(); at += 2 * kByteaPieceBytes) {
      const std::string_view part = digits->substr(at, 2 * kByteaPieceBytes);
      decode_hex_digits(part, buffer.data());
      piece(std::string_view(buffer.data(), part.size() / 2));
    }
    return true;
  }
  std::optional<std::string> get_bytes(std::size_t column) const override {
    if (is_null(column)) return std::nullopt;
    if (columns_[column].type != kByteaOid) return std::string(value(column));
    // The hex form is decoded straight into the result, so a long value is
    // not copied once more out of the row's; the escape form goes through
    // libpq.
    if (const auto digits = hex_bytea_digits(value(column))) {
      std::string out(digits->size() / 2, '\0');
      decode_hex_digits(*digits, out.data());
      return out;
    }
    std::size_t length = 0;
    unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(value_at(column)), &length);
    if (!bytes) throw DbError(DbErrorCase::Other, "bytea value could not be decoded");
    std::string out(reinterpret_cast<const char*>(bytes), length);
    PQfreemem(bytes);
    return out;
  }

 protected:
  // The current row's value in `column` (in range), ended by a zero byte
  // one past value_length's; null for SQL NULL. Throws DbError where there
  // is no current row.
  virtual const char* value_at(std::size_t column) const = 0;
  virtual std::size_t value_length(std::size_t column) const = 0;

  std::size_t checked(std::size_t column) const {
    if (column >= columns_.size()) throw DbError(DbErrorCase::Other, "column index out of bounds");
    return column;
  }
  std::string_view value(std::size_t column) const {
    const std::size_t index = checked(column);
    return {value_at(index), value_length(index)};
  }

  std::vector<DbResultColumn> columns_;
};

class PgRows final : public PgTextRows {
 public:
  PgRows(PgConnection& connection, const CancellationToken* cancel);
  ~PgRows() override;

  bool next() override;
  void stop() override;
  std::uint64_t affected_rows() const override { return affected_; }
  void release_row() override {
    if (row_) PQclear(std::exchange(row_, nullptr));
  }

 private:
  const PGresult* row() const {
    if (!row_) throw DbError(DbErrorCase::Other, "no current row");
    return row_;
  }
  const char* value_at(std::size_t column) const override {
    const int index = static_cast<int>(column);
    return PQgetisnull(row(), 0, index) ? nullptr : PQgetvalue(row(), 0, index);
  }
  std::size_t value_length(std::size_t column) const override {
    return static_cast<std::size_t>(PQgetlength(row(), 0, static_cast<int>(column)));
  }
  void describe(const PGresult* result);
  bool fetch();
  void drain();

  PgConnection& connection_;
  CancelRegistration registration_;
  PGresult* row_ = nullptr;
  std::uint64_t affected_ = 0;
  bool done_ = false;
  bool first_row_waiting_ = false;
};

// The answer of one statement of a stretch the driver wrote itself, read
// whole (the product's own statements, a few rows each).
struct PgWireAnswer {
  std::vector<DbResultColumn> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::uint64_t affected = 0;
  std::optional<DbError> failure;
};

class PgWireRows final : public PgTextRows {
 public:
  // Throws the statement's failure.
  explicit PgWireRows(PgWireAnswer answer) : rows_(std::move(answer.rows)), affected_(answer.affected) {
    if (answer.failure) throw *answer.failure;
    columns_ = std::move(answer.columns);
  }

  bool next() override {
    if (next_ >= rows_.size()) {
      current_ = nullptr;
      return false;
    }
    current_ = &rows_[next_++];
    return true;
  }
  void stop() override {
    next_ = rows_.size();
    current_ = nullptr;
  }
  std::uint64_t affected_rows() const override { return affected_; }

 private:
  const std::optional<std::string>& at(std::size_t column) const {
    if (!current_) throw DbError(DbErrorCase::Other, "no current row");
    if (column >= current_->size()) throw DbError(DbErrorCase::Other, "the row is shorter than its description");
    return (*current_)[column];
  }
  const char* value_at(std::size_t column) const override {
    const std::optional<std::string>& value = at(column);
    return value ? value->c_str() : nullptr;
  }
  std::size_t value_length(std::size_t column) const override {
    const std::optional<std::string>& value = at(column);
    return value ? value->size() : 0;
  }

  std::vector<std::vector<std::optional<std::string>>> rows_;
  std::uint64_t affected_ = 0;
  std::size_t next_ = 0;
  const std::vector<std::optional<std::string>>* current_ = nullptr;
};

class PgConnection final : public DbDriverConnection {
 public:
  // `read_only`: the profile's sessions are read-only, which a reset sets
  // up again.
  PgConnection(PGconn* conn, bool read_only)
      : conn_(conn),
        cancel_(PQgetCancel(conn), &PQfreeCancel),
        tls_(PQsslInUse(conn) ? static_cast<SSL*>(PQsslStruct(conn, "OpenSSL")) : nullptr),
        read_only_(read_only) {
    PQsetNoticeProcessor(conn_, &ignore_notice, nullptr);
    // libpq then never waits on its own (it would, without a deadline, for
    // a server that stops reading): what it sends is flushed here.
    if (PQsetnonblocking(conn_, 1) != 0) broken_ = true;
  }
  ~PgConnection() override { PQfinish(conn_); }

  DbEngine engine() const override { return DbEngine::Postgres; }

  std::unique_ptr<DbRows> query(std::string_view sql, std::span<const DbParam> params,
                                const CancellationToken* cancel) override {
    send(sql, params, true);
    return std::make_unique<PgRows>(*this, cancel);
  }
  std::unique_ptr<DbRows> query_text(std::string_view sql, const CancellationToken* cancel) override {
    return query(sql, {}, cancel);
  }

  std::unique_ptr<DbRows> query_cached(std::string_view sql, std::span<const DbParam> params,
                                       const CancellationToken* cancel) override {
    const std::string* name = kept_statement(sql, params, cancel);
    if (!name || name->empty()) return query(sql, params, cancel);
    try {
      last_failure_stale_ = false;
      send_prepared(*name, params);
      return std::make_unique<PgRows>(*this, cancel);
    } catch (const DbError& failure) {
      if (!stale_statement(failure)) throw;
    }
    // The server no longer has the statement (a DEALLOCATE ALL), or its
    // result changed shape since it was prepared (a column's type): it ran
    // nowhere, and outside a transaction its failure left nothing behind, so
    // it runs again as a new statement.
    forget_statement(sql);
    return query(sql, params, cancel);
  }

  std::unique_ptr<DbPipeline> query_pipeline_after(std::span<const DbPipelined> before, std::string_view first,
                                                   std::span<const DbParam> first_params,
                                                   std::span<const DbPipelined> then, bool reset_after) override;

  bool holds_no_statement_prepared_by_sql() const override { return no_statement_prepared_by_sql_; }
  void note_no_statement_prepared_by_sql() override { no_statement_prepared_by_sql_ = !broken_; }
  bool types_of_own_input() const override { return types_of_own_input_; }
  void note_types_of_own_input(bool held) override {
    if (!broken_) types_of_own_input_ = held;
  }
  DbCheckedCatalog* checked_catalog() override { return &checked_catalog_; }
  std::uint32_t server_version() const override { return static_cast<std::uint32_t>(PQserverVersion(conn_)); }

  bool finish_pipelined_reset(DbDeadline deadline) override {
    if (!pipelined_reset_ || broken_) return false;
    const std::vector<bool> answer = *std::exchange(pipelined_reset_, std::nullopt);
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
    run_reset_follow_ups(answer, deadline);
    return true;
  }

  void execute_within(std::string_view sql, DbDeadline deadline) override {
    send(sql, {}, false, deadline);
    std::optional<DbError> failure;
    while (PGresult* result = next_result(deadline)) {
      if (PQresultStatus(result) == PGRES_FATAL_ERROR && !failure) failure = result_error(result, lost());
      PQclear(result);
    }
    if (failure) throw *failure;
    read_only_baseline_ = parameter("default_transaction_read_only") == "on";
  }

  // DISCARD ALL, written as the statements it stands for so that they go
  // in one round trip with the questions whether dblink or postgres_fdw is
  // installed (both keep their connections in the backend, past all of
  // them) and whether the session holds a prepared statement that is not
  // one of those this connection keeps (DISCARD ALL itself must run alone). The kept
  // statements stay, so that a read-only profile's reads keep their round
  // trips; any other one takes them all (DEALLOCATE ALL) and the kept ones
  // are forgotten. The cached plans are no session state a later statement
  // can see: they are left. What the connection was opened with comes from
  // the start-up packet, which RESET ALL returns to, but for a read-only
  // profile's setting, which is set again.
  void reset_session(DbDeadline deadline) override {
    // A transaction left open (a read's) ends first, in the same text.
    std::string sql;
    switch (PQtransactionStatus(conn_)) {
      case PQTRANS_IDLE: break;
      case PQTRANS_INTRANS:
      case PQTRANS_INERROR: sql = "ROLLBACK; "; break;
      default: throw DbError(DbErrorCase::Other, "the session is not between statements");
    }
    for (const std::string_view statement : kSessionReset) (sql += statement) += "; ";
    if (read_only_) (sql += kSessionReadOnly) += "; ";
    sql += kSessionResetQuestionsBefore;
    sql += kept_names();
    sql += kSessionResetQuestionsAfter;
    run_reset_follow_ups(run_simple(sql, deadline), deadline);
  }

  DbTransactionState transaction_state() const override {
    switch (PQtransactionStatus(conn_)) {
      case PQTRANS_IDLE: return DbTransactionState::Idle;
      case PQTRANS_INERROR: return DbTransactionState::Failed;
      default: return DbTransactionState::InTransaction;
    }
  }
  bool autocommit() const override { return true; }
  bool is_broken() const override { return broken_ || waits_.abandoned() || PQstatus(conn_) != CONNECTION_OK; }
  bool session_intact() const override {
    return !parameter_unseen_ && (!read_only_baseline_ || parameter("default_transaction_read_only") == "on");
  }
  // libpq carries the driver's own stretch: over its socket, or the TLS
  // session libpq runs on it. GSSAPI's encryption offers no way in.
  bool binds_apart() const override {
    if (broken_ || PQgssEncInUse(conn_)) return false;
    return !PQsslInUse(conn_) || tls_ != nullptr;
  }
  // The server reports the setting on every change, so this is the live one.
  SqlDialect sql_dialect() const override {
    SqlDialect dialect = SqlDialect::postgres(parameter("standard_conforming_strings") != "off");
    // The connection asks for UTF8; the server reads the text in the client
    // encoding, and some (SJIS, BIG5, GBK, ...) may end a character in a
    // quote or backslash byte.
    dialect.modeled = parameter("client_encoding") == "UTF8";
    return dialect;
  }

  void cancel() override {
    waits_.stop_asked();
    if (!cancel_) return;
    cancels_.start([request = cancel_] {
      char error[256] = {};
      if (!PQcancel(request.get(), error, sizeof error)) {
        log::debug(log::kDatabase, "pedido de cancelamento ao PostgreSQL falhou", {{"error", error}});
      }
    });
  }
  bool settle_cancels(DbDeadline deadline) override { return cancels_.settle(deadline); }
  void abandon() override {
    waits_.abandon();
    cancel();
  }

  // The next result of the statement in flight, waiting for the server up
  // to `deadline`; null once the statement is over.
  PGresult* next_result(DbDeadline deadline = DbDeadline::max()) {
    // libpq holds no whole result yet: it reads what the TLS session holds
    // before the socket is waited on.
    while (PQisBusy(conn_)) {
      wait_server(POLLIN, deadline);
      if (!PQconsumeInput(conn_)) {
        broken_ = true;
        throw DbError(DbErrorCase::Io, PQerrorMessage(conn_));
      }
    }
    return PQgetResult(conn_);
  }
  // Drops the results that have arrived; true when the statement is over.
  bool drain_arrived() {
    if (!PQconsumeInput(conn_)) return false;
    while (!PQisBusy(conn_)) {
      PGresult* result = PQgetResult(conn_);
      if (!result) return true;
      PQclear(result);
    }
    return false;
  }
  bool lost() const { return PQstatus(conn_) != CONNECTION_OK; }
  void mark_broken() { broken_ = true; }
  // The next statement of a pipeline gives its rows one result each; rows
  // would otherwise arrive whole, which PgRows does not read. Throws DbError.
  void next_rows_by_row() {
    // After a failure the pipeline's later statements do not run: each
    // gives one aborted result, and no rows.
    if (PQpipelineStatus(conn_) == PQ_PIPELINE_ABORTED) return;
    if (PQsetSingleRowMode(conn_) == 1) return;
    broken_ = true;
    throw DbError(DbErrorCase::Other, "row-by-row results could not be asked for");
  }
  // After a pipeline's last statement: its end is read, then the session
  // reset sent behind it (`reset_statements` of them, the last one the
  // reset's questions) and its end, and the connection leaves pipeline
  // mode, or it is left broken.
  void end_pipeline(std::size_t reset_statements) {
    if (!read_sync()) return;
    if (reset_statements > 0) {
      bool answered = true;
      std::vector<bool> answer;
      for (std::size_t i = 0; i < reset_statements; ++i) {
        while (PGresult* result = next_result()) {
          const ExecStatusType status = PQresultStatus(result);
          if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) answered = false;
          if (i + 1 == reset_statements && status == PGRES_TUPLES_OK && PQntuples(result) == 1) {
            for (int field = 0; field < PQnfields(result); ++field) {
              answer.push_back(std::string_view(PQgetvalue(result, 0, field)) == "t");
            }
          }
          PQclear(result);
        }
      }
      if (!read_sync()) return;
      if (answered && answer.size() == kResetAnswers) pipelined_reset_ = std::move(answer);
    }
    if (PQexitPipelineMode(conn_) != 1) broken_ = true;
  }
  // One end of a pipeline's part; false, and the connection broken, when
  // something else came.
  bool read_sync() {
    PGresult* result = next_result();
    const bool synced = result && PQresultStatus(result) == PGRES_PIPELINE_SYNC;
    if (result) PQclear(result);
    if (!synced) broken_ = true;
    return synced;
  }
  // ---- the stretch of a pipeline the driver writes itself -------------------
  //
  // Its messages go on the wire ahead of what libpq sends after them, and
  // are answered ahead of it: each answer is read here, off the socket (or
  // the TLS session), exactly to its end and no further, before libpq reads
  // what follows. libpq never sees the stretch; the stretch ends with its
  // own Sync, so libpq's statements then begin on a clean boundary.

  // Reads one statement's answer; throws DbError where the connection can
  // no longer be read, which leaves it broken.
  PgWireAnswer wire_answer(PgWireStep step) {
    PgWireAnswer answer;
    if (wire_failed_) {
      // The server skips every message after a failure up to the Sync.
      answer.failure = DbError(DbErrorCase::Other, std::string(kSkippedAfterFailure));
      return answer;
    }
    std::string body;
    std::size_t row_bytes = 0;
    for (;;) {
      const char type = wire_message(body);
      switch (type) {
        case '1':
          if (step == PgWireStep::Parse) return answer;
          break;
        case '2':
          if (step == PgWireStep::Bind) return answer;
          break;
        case 'n': break;  // NoData: a statement without rows
        case 'T': {
          std::optional<std::vector<DbResultColumn>> columns = pg_wire::row_description(body);
          if (!columns) wire_fault();
          answer.columns = std::move(*columns);
          break;
        }
        case 'D':
          // The product's own statements answer a few short rows: a server
          // sending more than one message's worth in all is not answering
          // them.
          row_bytes += body.size();
          if (row_bytes > kWireMessageBytes) wire_too_large();
          answer.rows.emplace_back();
          if (!pg_wire::data_row(body, answer.rows.back()) || answer.rows.back().size() != answer.columns.size()) {
            wire_fault();
          }
          break;
        case 'C':
          if (step != PgWireStep::Run || !pg_wire::well_formed(type, body)) wire_fault();
          answer.affected = pg_wire::command_rows(body);
          return answer;
        case 'I':
          if (step != PgWireStep::Run) wire_fault();
          return answer;
        case 'E':
          if (!pg_wire::well_formed(type, body)) wire_fault();
          answer.failure = wire_error(body);
          wire_failed_ = true;
          return answer;
        default: wire_aside(type, body); break;
      }
    }
  }
  // Reads the stretch's end (the answer to its Sync), after the answers of
  // all its statements.
  void wire_end() {
    std::string body;
    for (;;) {
      const char type = wire_message(body);
      if (type == 'Z') {
        if (!pg_wire::well_formed(type, body)) wire_fault();
        break;
      }
      wire_aside(type, body);
    }
    wire_failed_ = false;
  }
  // Writes the stretch, whole.
  void wire_write(std::string& bytes) {
    waits_.statement_begins();
    wire_held_ = 0;
    wire_at_ = 0;
    wire_scanned_ = 0;
    wire_ended_ = false;
    try {
      wire_send(bytes);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  // The first failure of a statement's results.
  void note_failure(const PGresult* result) { last_failure_stale_ = stale_statement_result(result); }
  bool holds_large_buffers() const override { return large_buffers_; }
  // A message of `bytes` went through libpq's buffers, which grow to hold it.
  void note_message(std::size_t bytes) {
    if (bytes >= kDbLargeBufferBytes) large_buffers_ = true;
  }

 private:
  // The names of the statements kept prepared, comma-separated: our own
  // names, qv_kept_ and digits, which need no quoting in an array's text.
  std::string kept_names() const {
    std::string names;
    for (const auto& [text, kept] : statements_) {
      if (kept.name.empty()) continue;
      (names += names.empty() ? "" : ",") += kept.name;
    }
    return names;
  }

  // What a reset's questions asked for: prepared statements not our own
  // take every one (and those kept are forgotten), and dblink's and
  // postgres_fdw's connections are closed where each is installed.
  void run_reset_follow_ups(const std::vector<bool>& answer, DbDeadline deadline) {
    const bool answered = answer.size() == kResetAnswers;
    if (!answered || answer[2]) {
      statements_.clear();
      seen_count_ = 0;
      run_simple("DEALLOCATE ALL", deadline);
    }
    if (!answered || answer[1]) run_simple(kCloseDblinkConnections, deadline);
    if (!answered || answer[3]) run_simple(kClosePostgresFdwConnections, deadline);
  }

  // Sends one statement; with `row_by_row` its rows arrive one result each.
  void send(std::string_view sql, std::span<const DbParam> params, bool row_by_row,
            DbDeadline deadline = DbDeadline::max()) {
    if (broken_) throw DbError(DbErrorCase::Io, "connection is broken");
    pipelined_reset_.reset();
    no_statement_prepared_by_sql_ = false;
    if (sql.find('\0') != std::string_view::npos) {
      throw DbError(DbErrorCase::Other, "statement text holds U+0000");
    }
    const std::string text(sql);
    std::size_t sent = text.size();
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size());
    std::vector<int> formats(params.size());
    std::vector<Oid> types(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (!params[i]) continue;
      values[i] = params[i]->c_str();
      lengths[i] = static_cast<int>(params[i]->size());
      sent += params[i]->size();
      // A text parameter goes as text, which libpq ends at its first zero
      // byte; one that holds a zero byte goes whole, as binary text, and the
      // server refuses it instead of matching a shorter value.
      if (params[i]->find('\0') != std::string::npos) {
        formats[i] = 1;
        types[i] = kTextOid;
      }
    }
    waits_.statement_begins();
    if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                           lengths.data(), formats.data(), 0)) {
      if (lost()) broken_ = true;
      throw DbError(lost() ? DbErrorCase::Io : DbErrorCase::Other, PQerrorMessage(conn_));
    }
    note_message(sent);
    if (row_by_row) PQsetSingleRowMode(conn_);
    if (PQpipelineStatus(conn_) == PQ_PIPELINE_OFF) flush_sent(deadline);
  }

  // Runs a text of one or more statements by the simple protocol, finished
  // by `deadline`; the last result's first row, each value read as a
  // boolean (none when it has no row).
  std::vector<bool> run_simple(std::string_view sql, DbDeadline deadline) {
    if (broken_) throw DbError(DbErrorCase::Io, "connection is broken");
    pipelined_reset_.reset();
    no_statement_prepared_by_sql_ = false;
    const std::string text(sql);
    waits_.statement_begins();
    if (!PQsendQuery(conn_, text.c_str())) {
      if (lost()) broken_ = true;
      throw DbError(lost() ? DbErrorCase::Io : DbErrorCase::Other, PQerrorMessage(conn_));
    }
    note_message(text.size());
    flush_sent(deadline);
    std::optional<DbError> failure;
    std::vector<bool> last;
    while (PGresult* result = next_result(deadline)) {
      const ExecStatusType status = PQresultStatus(result);
      if (status == PGRES_FATAL_ERROR && !failure) failure = result_error(result, lost());
      last.clear();
      if (status == PGRES_TUPLES_OK && PQntuples(result) >= 1) {
        for (int i = 0; i < PQnfields(result); ++i) last.push_back(std::string_view(PQgetvalue(result, 0, i)) == "t");
      }
      PQclear(result);
    }
    if (failure) throw *failure;
    return last;
  }

  std::string parameter(const char* name) const {
    const char* value = PQparameterStatus(conn_, name);
    return value ? value : "";
  }

  // The one wait on the server: for its answer (POLLIN), for room to send
  // (POLLOUT), or both, by `deadline` and the connection's own limits (see
  // DbConnectionWaits). An answer the TLS session has already decrypted
  // (the rest of a record of which less was read) lies in no socket: it is
  // ready at once, unless `application_input` is false (TLS asks to read its
  // own records before a write goes on). What poll reported. Throws DbError
  // and leaves the connection broken where the wait ends otherwise.
  short wait_server(short events, DbDeadline deadline, bool application_input = true) {
    if ((events & POLLIN) && application_input && tls_ && SSL_pending(tls_) > 0) return POLLIN;
    try {
      return waits_.wait(PQsocket(conn_), events, deadline);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  // Sends what libpq holds of the statements given it, reading what the
  // server answers meanwhile so that neither side waits on the other.
  void flush_sent(DbDeadline deadline = DbDeadline::max()) {
    for (;;) {
      const int flushed = PQflush(conn_);
      if (flushed == 0) return;
      if (flushed < 0) {
        broken_ = true;
        throw DbError(DbErrorCase::Io, PQerrorMessage(conn_));
      }
      const short ready = wait_server(POLLIN | POLLOUT, deadline);
      if ((ready & POLLIN) && !PQconsumeInput(conn_)) {
        broken_ = true;
        throw DbError(DbErrorCase::Io, PQerrorMessage(conn_));
      }
    }
  }

  // Writes the stretch's bytes, whole, over the socket or the TLS session
  // on it. Throws DbError where the connection is gone.
  void wire_send(std::string_view bytes) {
    const int fd = PQsocket(conn_);
    while (!bytes.empty()) {
      const std::size_t part = std::min<std::size_t>(bytes.size(), INT_MAX);
      std::int64_t moved = -1;
      short wanted = POLLOUT;
      if (tls_) {
        ERR_clear_error();
        const int n = SSL_write(tls_, bytes.data(), static_cast<int>(part));
        moved = n;
        // TLS may need to read first (a key update).
        if (n <= 0) wanted = tls_wait(n);
      } else {
        moved = ::send(fd, bytes.data(), part, MSG_NOSIGNAL);
        if (moved < 0 && errno == EINTR) continue;
        if (moved == 0 || (moved < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) connection_lost();
      }
      if (moved > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(moved));
        continue;
      }
      wait_server(wanted, DbDeadline::max(), false);
    }
  }
  // What a TLS call that moved nothing (`n`) waits for; throws where the
  // session is over.
  short tls_wait(int n) {
    switch (SSL_get_error(tls_, n)) {
      case SSL_ERROR_WANT_READ: return POLLIN;
      case SSL_ERROR_WANT_WRITE: return POLLOUT;
      default: connection_lost();
    }
  }
  [[noreturn]] void connection_lost() { throw DbError(DbErrorCase::Io, "the connection to the server was lost"); }

  // Copies up to `size` bytes of what the connection holds into `into`
  // without taking them (they stay for the read that takes them, or for
  // libpq), waiting for the server where it holds none; how many. Throws
  // DbError where the connection is gone.
  std::size_t wire_peek(char* into, std::size_t size) {
    const int fd = PQsocket(conn_);
    const std::size_t part = std::min<std::size_t>(size, INT_MAX);
    for (;;) {
      short wanted = POLLIN;
      if (tls_) {
        ERR_clear_error();
        const int n = SSL_peek(tls_, into, static_cast<int>(part));
        if (n > 0) return static_cast<std::size_t>(n);
        wanted = tls_wait(n);
      } else {
        const ssize_t n = ::recv(fd, into, part, MSG_PEEK);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) connection_lost();
      }
      wait_server(wanted, DbDeadline::max(), false);
    }
  }
  // Takes exactly `count` bytes that wire_peek has just seen.
  void wire_take(char* into, std::size_t count) {
    const int fd = PQsocket(conn_);
    while (count > 0) {
      const std::size_t part = std::min<std::size_t>(count, INT_MAX);
      std::int64_t moved = -1;
      short wanted = POLLIN;
      if (tls_) {
        ERR_clear_error();
        const int n = SSL_read(tls_, into, static_cast<int>(part));
        moved = n;
        if (n <= 0) wanted = tls_wait(n);
      } else {
        moved = ::recv(fd, into, part, 0);
        if (moved < 0 && errno == EINTR) continue;
        if (moved == 0 || (moved < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) connection_lost();
      }
      if (moved > 0) {
        into += moved;
        count -= static_cast<std::size_t>(moved);
        continue;
      }
      wait_server(wanted, DbDeadline::max(), false);
    }
  }

  // Takes more of the stretch's answers into wire_in_: a block of what the
  // connection holds, all of it up to the stretch's end (its ReadyForQuery)
  // and not one byte past it, which is libpq's to read. Two calls a block,
  // however many messages it holds. Throws DbError.
  void wire_fill() {
    if (wire_at_ > 0) {
      std::memmove(wire_in_.data(), wire_in_.data() + wire_at_, wire_held_ - wire_at_);
      wire_held_ -= wire_at_;
      wire_scanned_ -= wire_at_;
      wire_at_ = 0;
    }
    const std::size_t held = wire_held_;
    // A message under way whose length is known may be read whole at once.
    const std::size_t owed = wire_scanned_ > held ? wire_scanned_ - held : 0;
    // The buffer keeps its size between blocks: only its first wire_held_
    // bytes count.
    const std::size_t room = std::max(kWireBlockBytes, owed);
    if (wire_in_.size() < held + room) wire_in_.resize(held + room);
    const std::size_t seen = wire_peek(wire_in_.data() + held, room);
    const std::size_t in_view = held + seen;
    // The headers now in view tell where the stretch ends; before its
    // ReadyForQuery, every byte is its own.
    while (!wire_ended_ && wire_scanned_ + pg_wire::kHeaderBytes <= in_view) {
      const std::string_view header(wire_in_.data() + wire_scanned_, pg_wire::kHeaderBytes);
      const std::size_t body = wire_body_bytes(header);
      wire_scanned_ += pg_wire::kHeaderBytes + body;
      if (header[0] == 'Z') wire_ended_ = true;
    }
    // Once the end is in view (now or by an earlier block), nothing past it.
    const std::size_t take = !wire_ended_ ? seen : wire_scanned_ > held ? std::min(seen, wire_scanned_ - held) : 0;
    // Asked for more where the stretch holds none: its messages do not add up.
    if (take == 0) wire_fault();
    wire_take(wire_in_.data() + held, take);
    wire_held_ = held + take;
  }
  // The length of the body a header announces. Throws DbError, leaving the
  // connection broken, for a length no such message can have, or one past
  // what the stretch takes.
  std::size_t wire_body_bytes(std::string_view header) {
    const std::optional<std::size_t> length = pg_wire::body_bytes(header, SIZE_MAX);
    if (!length) wire_fault();
    const std::optional<std::uint32_t> fixed = pg_wire::fixed_length(header[0]);
    if (fixed && *length + 4 != *fixed) wire_fault();
    if (*length > kWireMessageBytes) wire_too_large();
    return *length;
  }
  // The next message of the stretch's answers: its type, its body in `body`.
  char wire_message(std::string& body) {
    try {
      while (wire_held_ - wire_at_ < pg_wire::kHeaderBytes) wire_fill();
      const std::string_view header(wire_in_.data() + wire_at_, pg_wire::kHeaderBytes);
      const char type = header[0];
      const std::size_t length = wire_body_bytes(header);
      while (wire_held_ - wire_at_ < pg_wire::kHeaderBytes + length) wire_fill();
      body.assign(wire_in_, wire_at_ + pg_wire::kHeaderBytes, length);
      wire_at_ += pg_wire::kHeaderBytes + length;
      if (wire_at_ == wire_held_ && wire_in_.size() > 4 * kWireBlockBytes) {
        // A long answer's buffer is not kept past it.
        std::string().swap(wire_in_);
        wire_scanned_ -= wire_at_;
        wire_held_ = 0;
        wire_at_ = 0;
      }
      return type;
    } catch (...) {
      broken_ = true;
      throw;
    }
  }
  [[noreturn]] void wire_too_large() {
    broken_ = true;
    throw DbError(DbErrorCase::TooLarge, "the server's answer exceeds what the stretch takes");
  }
  [[noreturn]] void wire_fault() {
    broken_ = true;
    throw DbError(DbErrorCase::Io, "the server's answer was not what was asked for");
  }
  // A message that may come amid any answer: a notice (dropped, as libpq's
  // are here), a notification (none is read), or a setting the server
  // reports. libpq keeps the reported settings, and this one it never saw:
  // the connection is not lent again. Anything else breaks it.
  void wire_aside(char type, std::string_view body) {
    if (!pg_wire::well_formed(type, body)) wire_fault();
    switch (type) {
      case 'N':
      case 'A': return;
      case 'S': parameter_unseen_ = true; return;
      default: wire_fault();
    }
  }
  DbError wire_error(std::string_view body) {
    pg_wire::ErrorFields fields = pg_wire::error_fields(body);
    last_failure_stale_ = stale_statement_error(fields.state, fields.routine, fields.has_context);
    if (fields.state.empty()) return DbError(DbErrorCase::Other, fields.primary);
    return DbError(DbServerError{std::move(fields.primary), fields.state, fields.state, fields.position});
  }

  // ---- statements kept by their text ----------------------------------------

  struct KeptStatement {
    std::string name;  // empty: the server refused to prepare it; run unnamed
    std::uint64_t last_use = 0;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  enum class Prepared { Yes, Refused };

  // The name of the statement kept for `sql`, prepared now when the text ran
  // once before (or `at_once`); none to run it unnamed (the first run, a
  // transaction, a parameter the extended protocol only passes in binary).
  // Throws the server's error when a stop ended the preparation.
  const std::string* kept_statement(std::string_view sql, std::span<const DbParam> params,
                                    const CancellationToken* cancel, bool at_once = false) {
    if (broken_ || sql.size() > kKeptTextBytes || PQtransactionStatus(conn_) != PQTRANS_IDLE) return nullptr;
    // libpq would prepare the text only up to its zero byte; run as new, it
    // is refused whole.
    if (sql.find('\0') != std::string_view::npos) return nullptr;
    for (const DbParam& param : params) {
      if (param && param->find('\0') != std::string::npos) return nullptr;
    }
    if (const auto found = statements_.find(sql); found != statements_.end()) {
      found->second.last_use = ++uses_;
      return &found->second.name;
    }
    // A text that runs once, such as an ad-hoc statement of the editor,
    // costs the server nothing to keep and no extra round trip.
    if (!seen_before(sql) && !at_once) return nullptr;
    if (statements_.size() >= kKeptStatements) drop_oldest_statement();
    std::string name = "qv_kept_" + std::to_string(++statement_names_);
    switch (prepare(name, sql, params.size(), cancel)) {
      case Prepared::Yes: break;
      case Prepared::Refused: name.clear(); break;
    }
    KeptStatement& kept = statements_.emplace(std::string(sql), KeptStatement{std::move(name), ++uses_}).first->second;
    return &kept.name;
  }

  bool seen_before(std::string_view sql) {
    const std::size_t hash = TextHash{}(sql);
    const auto held = seen_.begin() + static_cast<std::ptrdiff_t>(std::min(seen_count_, seen_.size()));
    if (std::find(seen_.begin(), held, hash) != held) return true;
    seen_[seen_count_++ % seen_.size()] = hash;
    return false;
  }

  Prepared prepare(const std::string& name, std::string_view sql, std::size_t params, const CancellationToken* cancel) {
    const std::string text(sql);
    pipelined_reset_.reset();
    waits_.statement_begins();
    if (!PQsendPrepare(conn_, name.c_str(), text.c_str(), static_cast<int>(params), nullptr)) {
      if (lost()) broken_ = true;
      throw DbError(lost() ? DbErrorCase::Io : DbErrorCase::Other, PQerrorMessage(conn_));
    }
    note_message(text.size());
    flush_sent();
    // Preparing waits for the tables' locks like running does: a stop of the
    // read stops it too, and the read then fails as a stopped run would,
    // instead of running after all.
    CancelRegistration registration;
    if (cancel) registration = cancel->on_cancel([this] { this->cancel(); });
    std::optional<DbError> failure;
    bool stopped = false;
    while (PGresult* result = next_result()) {
      if (PQresultStatus(result) == PGRES_FATAL_ERROR) {
        if (!failure) failure = result_error(result, lost());
        const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        stopped = stopped || (state && std::string_view(state) == kQueryCanceledState);
      }
      PQclear(result);
    }
    if (!failure) return Prepared::Yes;
    if (stopped || (cancel && cancel->is_cancelled())) throw *failure;
    return Prepared::Refused;
  }

  void send_prepared(const std::string& name, std::span<const DbParam> params, bool row_by_row = true) {
    if (broken_) throw DbError(DbErrorCase::Io, "connection is broken");
    pipelined_reset_.reset();
    // A kept statement too may be the user's text, run a second time.
    no_statement_prepared_by_sql_ = false;
    std::vector<const char*> values(params.size());
    std::size_t sent = 0;
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (!params[i]) continue;
      values[i] = params[i]->c_str();
      sent += params[i]->size();
    }
    waits_.statement_begins();
    if (!PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()), values.data(), nullptr, nullptr,
                             0)) {
      if (lost()) broken_ = true;
      throw DbError(lost() ? DbErrorCase::Io : DbErrorCase::Other, PQerrorMessage(conn_));
    }
    note_message(sent);
    if (row_by_row) PQsetSingleRowMode(conn_);
    if (PQpipelineStatus(conn_) == PQ_PIPELINE_OFF) flush_sent();
  }

  bool stale_statement(const DbError& failure) const {
    if (!failure.server || broken_ || PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
    return last_failure_stale_;
  }

  void forget_statement(std::string_view sql) {
    const auto found = statements_.find(sql);
    if (found == statements_.end()) return;
    const std::string name = std::move(found->second.name);
    statements_.erase(found);
    if (!name.empty()) deallocate(name);
  }

  void drop_oldest_statement() {
    const auto oldest = std::min_element(statements_.begin(), statements_.end(), [](const auto& a, const auto& b) {
      return a.second.last_use < b.second.last_use;
    });
    const std::string name = std::move(oldest->second.name);
    statements_.erase(oldest);
    if (!name.empty()) deallocate(name);
  }

  // The server's memory for a statement no longer kept; a failure (it is
  // gone already) changes nothing.
  void deallocate(const std::string& name) {
    send("DEALLOCATE " + name, {}, false);
    while (PGresult* result = next_result()) PQclear(result);
  }

  PGconn* conn_;
  std::shared_ptr<PGcancel> cancel_;
  // The TLS session libpq runs on the socket; none on a plain connection.
  SSL* tls_ = nullptr;
  PendingCancels cancels_;
  DbConnectionWaits waits_;
  bool broken_ = false;
  bool read_only_baseline_ = false;
  bool read_only_ = false;
  bool large_buffers_ = false;
  std::unordered_map<std::string, KeptStatement, TextHash, std::equal_to<>> statements_;
  std::uint64_t uses_ = 0;
  // The last failure was stale_statement_result's.
  bool last_failure_stale_ = false;
  std::uint64_t statement_names_ = 0;
  // Hashes of texts that ran once, the oldest overwritten first.
  std::array<std::size_t, 64> seen_{};
  std::size_t seen_count_ = 0;
  // The answer of a session reset sent in a pipeline that ran whole and
  // without an error, until the next statement goes.
  std::optional<std::vector<bool>> pipelined_reset_;
  // See holds_no_statement_prepared_by_sql: until any statement goes.
  bool no_statement_prepared_by_sql_ = false;
  // See types_of_own_input.
  bool types_of_own_input_ = false;
  // See checked_catalog.
  DbCheckedCatalog checked_catalog_;
  // A statement of the driver's own stretch failed: the server skips the
  // rest of it.
  bool wire_failed_ = false;
  // The server reported a setting in the driver's own stretch, which libpq
  // never saw.
  bool parameter_unseen_ = false;
  // The stretch's answers taken off the connection, the first wire_held_
  // bytes of wire_in_: those before wire_at_ are read; wire_scanned_ is
  // where the message after the last header seen begins (past the end of
  // what is held while that message is under way).
  std::string wire_in_;
  std::size_t wire_held_ = 0;
  std::size_t wire_at_ = 0;
  std::size_t wire_scanned_ = 0;
  // The stretch's ReadyForQuery is among the headers seen.
  bool wire_ended_ = false;
};

PgRows::PgRows(PgConnection& connection, const CancellationToken* cancel) : connection_(connection) {
  if (cancel) registration_ = cancel->on_cancel([&connection] { connection.cancel(); });
  // The columns come with the first result: it is awaited here, like the
  // other engines describe their result before the first row is read.
  first_row_waiting_ = fetch();
}

PgRows::~PgRows() {
  if (row_) {
    PQclear(row_);
    // stop() below must not clear it a second time.
    row_ = nullptr;
  }
  if (done_) return;
  try {
    stop();
  } catch (const std::exception&) {
    connection_.mark_broken();
  }
}

void PgRows::describe(const PGresult* result) {
  if (!columns_.empty()) return;
  const int count = PQnfields(result);
  columns_.reserve(count);
  for (int i = 0; i < count; ++i) {
    DbResultColumn column;
    column.name = PQfname(result, i);
    column.type = PQftype(result, i);
    column.length = PQfmod(result, i);
    columns_.push_back(std::move(column));
  }
}

bool PgRows::next() {
  if (first_row_waiting_) {
    first_row_waiting_ = false;
    return true;
  }
  return fetch();
}

bool PgRows::fetch() {
  if (row_) {
    PQclear(row_);
    row_ = nullptr;
  }
  if (done_) return false;
  std::optional<DbError> failure;
  for (;;) {
    PGresult* result = nullptr;
    try {
      result = connection_.next_result();
    } catch (...) {
      done_ = true;
      throw;
    }
    if (!result) break;
    switch (PQresultStatus(result)) {
      case PGRES_SINGLE_TUPLE:
        describe(result);
        row_ = result;
        connection_.note_message(row_bytes(result));
        return true;
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        describe(result);
        affected_ = parse_u64(PQcmdTuples(result)).value_or(0);
        break;
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_PIPELINE_ABORTED:
        // A pipeline's earlier statement failed, so this one never ran.
        if (!failure) failure = DbError(DbErrorCase::Other, std::string(kSkippedAfterFailure));
        break;
      case PGRES_FATAL_ERROR:
        if (!failure) {
          failure = result_error(result, connection_.lost());
          connection_.note_failure(result);
        }
        break;
      default:
        // COPY and the other streaming modes are not spoken here: the
        // connection cannot be brought back to a known state.
        connection_.mark_broken();
        if (!failure) failure = DbError(DbErrorCase::Other, "unsupported result kind");
        PQclear(result);
        done_ = true;
        throw *failure;
    }
    PQclear(result);
  }
  done_ = true;
  if (failure) throw *failure;
  return false;
}

void PgRows::stop() {
  first_row_waiting_ = false;
  if (row_) {
    PQclear(row_);
    row_ = nullptr;
  }
  if (done_) return;
  // Rows that have all arrived are dropped without troubling the server; a
  // stop is asked only of a statement that is still going.
  if (connection_.drain_arrived()) {
    done_ = true;
    return;
  }
  connection_.cancel();
  drain();
}

void PgRows::drain() {
  done_ = true;
  while (PGresult* result = connection_.next_result()) PQclear(result);
}

// The statements of a pipeline and its end: whatever way it is left, every
// statement's results and the pipeline's end are read, so that the
// connection goes back to the pool ready (or broken). The first
// `wire_steps` statements are the driver's own stretch, ahead of libpq's.
class PgPipeline final : public DbPipeline {
 public:
  // `sent` statements went through libpq, after the stretch.
  PgPipeline(PgConnection& connection, std::vector<PgWireStep> wire_steps, std::size_t sent,
             std::size_t reset_statements)
      : connection_(connection),
        wire_steps_(std::move(wire_steps)),
        count_(wire_steps_.size() + sent),
        reset_statements_(reset_statements) {}
  ~PgPipeline() override { finish(); }

  DbRows& next(const CancellationToken* cancel) override {
    if (asked_ == count_) throw DbError(DbErrorCase::Other, "the pipeline has no further statement");
    if (current_) {
      while (current_->next()) {
      }
      current_.reset();
    }
    const std::size_t at = asked_++;
    begin(at);
    if (at < wire_steps_.size()) {
      CancelRegistration registration;
      if (cancel) registration = cancel->on_cancel([this] { connection_.cancel(); });
      current_ = std::make_unique<PgWireRows>(connection_.wire_answer(wire_steps_[at]));
    } else {
      current_ = std::make_unique<PgRows>(connection_, cancel);
    }
    return *current_;
  }

 private:
  // Before statement `at` is read: libpq's first one follows the end of
  // the driver's stretch, and each of libpq's gives its rows one at a time
  // (its first was asked so when it was sent).
  void begin(std::size_t at) {
    const std::size_t wire = wire_steps_.size();
    if (wire > 0 && at == wire) connection_.wire_end();
    if (at > wire) connection_.next_rows_by_row();
  }

  void finish() noexcept {
    try {
      current_.reset();
      for (; asked_ < count_ && !connection_.is_broken(); ++asked_) {
        begin(asked_);
        try {
          if (asked_ < wire_steps_.size()) {
            connection_.wire_answer(wire_steps_[asked_]);
          } else {
            PgRows rest(connection_, nullptr);
          }
        } catch (const DbError&) {
          // It failed or never ran: its results are read all the same.
        }
      }
      if (!connection_.is_broken()) connection_.end_pipeline(reset_statements_);
    } catch (...) {
      connection_.mark_broken();
    }
  }

  PgConnection& connection_;
  const std::vector<PgWireStep> wire_steps_;
  const std::size_t count_;
  // The statements of the session reset sent after the pipeline's end.
  const std::size_t reset_statements_;
  // Statements whose results were asked for (their rows may have failed to
  // come).
  std::size_t asked_ = 0;
  std::unique_ptr<DbRows> current_;
};

std::unique_ptr<DbPipeline> PgConnection::query_pipeline_after(std::span<const DbPipelined> before,
                                                               std::string_view first,
                                                               std::span<const DbParam> first_params,
                                                               std::span<const DbPipelined> then, bool reset_after) {
  if (broken_ || PQtransactionStatus(conn_) != PQTRANS_IDLE) return nullptr;
  // Where `before` binds a parsed statement apart from its run, the driver
  // writes the stretch itself (libpq binds only into the unnamed portal,
  // with the run), up to `first` or to the RunBound of `then`, and libpq
  // sends the rest, of which there must be some. A Parse stands in `before`
  // only, followed by its BindParsed with nothing between that takes the
  // unnamed statement.
  const auto is = [](DbPipelinedStep step) { return [step](const DbPipelined& statement) { return statement.step == step; }; };
  const auto bound = std::find_if(then.begin(), then.end(), is(DbPipelinedStep::RunBound));
  const bool wire = std::any_of(before.begin(), before.end(), is(DbPipelinedStep::BindParsed));
  const std::size_t wire_then = bound == then.end() ? 0 : static_cast<std::size_t>(bound - then.begin()) + 1;
  if (std::any_of(then.begin(), then.end(), is(DbPipelinedStep::Parse)) ||
      std::any_of(then.begin(), then.end(), is(DbPipelinedStep::BindParsed))) {
    return nullptr;
  }
  if (!wire && (wire_then > 0 || std::any_of(before.begin(), before.end(), is(DbPipelinedStep::Parse)))) return nullptr;
  if (wire) {
    if (!binds_apart() || wire_then == then.size()) return nullptr;
    // A Parse waiting for its BindParsed.
    bool parsed = false;
    for (const DbPipelined& statement : before) {
      const bool takes_unnamed = statement.step == DbPipelinedStep::Run || statement.step == DbPipelinedStep::Parse;
      if (parsed && takes_unnamed) return nullptr;
      parsed = statement.step == DbPipelinedStep::Parse || (parsed && statement.step != DbPipelinedStep::BindParsed);
    }
    for (std::size_t i = 0; i < then.size(); ++i) {
      const DbPipelinedStep step = then[i].step;
      if (i < wire_then && step == DbPipelinedStep::Run) return nullptr;
      if (i >= wire_then && step == DbPipelinedStep::RunBound) return nullptr;
    }
  }
  const auto holds_zero = [](const DbParam& param) { return param && param->find('\0') != std::string::npos; };
  if (std::any_of(first_params.begin(), first_params.end(), holds_zero)) return nullptr;
  const auto opens_transaction = [](const DbPipelined& statement) {
    return statement.step == DbPipelinedStep::Run && statement.sql.starts_with("BEGIN");
  };
  const bool in_transaction = std::any_of(before.begin(), before.end(), opens_transaction) ||
                              (!then.empty() && opens_transaction(then.front()));
  // A text asked for a pipeline counts as run: it is kept (prepared now, in
  // a round trip of its own) the second time; at once in the driver's own
  // stretch, whose parsed statement an unnamed `first` would take the place
  // of.
  std::vector<std::string_view> reset;
  std::string kept_list;
  const DbParam no_kept_names[] = {std::string()};
  if (reset_after) {
    // The read's transaction, where it failed before its own ROLLBACK, ends
    // first; outside one, the ROLLBACK only warns.
    reset.push_back("ROLLBACK");
    // Where the statements ran in the transaction a BEGIN opened, the
    // ROLLBACK takes back all that the statements of the reset would:
    // settings and the session's role, cursors, LISTEN, and temporary
    // objects and sequences' state (a read-only transaction makes neither).
    // What outlives a rollback (session locks, statements made by PREPARE,
    // dblink's connections) is left to the questions.
    if (!in_transaction) {
      reset.insert(reset.end(), kSessionReset.begin(), kSessionReset.end());
      if (read_only_) reset.push_back(kSessionReadOnly);
    }
    // A read that ran before the reset may have put a statement of its own
    // (SQL's PREPARE) under the name the questions are kept by, to answer
    // for them: the guard skips the rest of the reset, the kept questions
    // with it, and the reset then runs apart and by text. Only a function
    // scan, it costs a fraction of the questions' planning.
    reset.push_back(kPostgresStatementsPreparedBySql);
  }
  // The names of the kept statements, each kept now where it is to be:
  // keeping one may let another go, so they are all asked for again until
  // none was let go. The questions' one, where it cannot be kept, is sent
  // as a new statement.
  std::string first_name;
  std::vector<std::string> kept_before(before.size());
  std::vector<std::string> kept_then(then.size());
  std::optional<std::string> questions;
  const auto keep_all = [&] {
    const std::string* name = kept_statement(first, first_params, nullptr, wire);
    if (!name || name->empty()) return false;
    first_name = *name;
    for (const auto& [part, names] : {std::pair{before, &kept_before}, std::pair{then, &kept_then}}) {
      for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i].step != DbPipelinedStep::RunKept) continue;
        const std::string* kept = kept_statement(part[i].sql, part[i].params, nullptr, true);
        if (!kept || kept->empty()) return false;
        (*names)[i] = *kept;
      }
    }
    if (reset_after) {
      const std::string* kept = kept_statement(kSessionResetQuestionsKept, no_kept_names, nullptr);
      questions = kept && !kept->empty() ? std::optional(*kept) : std::nullopt;
    }
    return true;
  };
  const auto all_kept = [&] {
    const auto still = [&](std::string_view sql, const std::string& name) {
      const auto found = statements_.find(sql);
      return found != statements_.end() && found->second.name == name;
    };
    if (!still(first, first_name)) return false;
    for (const auto& [part, names] : {std::pair{before, &kept_before}, std::pair{then, &kept_then}}) {
      for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i].step == DbPipelinedStep::RunKept && !still(part[i].sql, (*names)[i])) return false;
      }
    }
    return !questions || still(kSessionResetQuestionsKept, *questions);
  };
  bool kept = false;
  for (int attempt = 0; attempt < 3 && !kept; ++attempt) {
    if (!keep_all()) return nullptr;
    kept = all_kept();
  }
  if (!kept) return nullptr;
  if (reset_after) kept_list = "{" + kept_names() + "}";
  // Every statement is written before any result is read. That is safe
  // only while they fit the socket's buffers at once: otherwise the server,
  // blocked sending the first's rows, stops reading the rest, and this
  // side, blocked writing it, never reads those rows.
  // A kept statement goes by its name.
  std::size_t bytes = first_name.size();
  for (const DbParam& param : first_params) bytes += param ? param->size() : 0;
  for (const auto& [part, names] : {std::pair{before, &kept_before}, std::pair{then, &kept_then}}) {
    for (std::size_t i = 0; i < part.size(); ++i) {
      const DbPipelined& statement = part[i];
      if (statement.sql.find('\0') != std::string_view::npos) return nullptr;
      if (std::any_of(statement.params.begin(), statement.params.end(), holds_zero)) return nullptr;
      // A bind and a run of what was parsed carry no text.
      if (statement.step == DbPipelinedStep::RunKept) {
        bytes += (*names)[i].size();
      } else if (statement.step != DbPipelinedStep::BindParsed && statement.step != DbPipelinedStep::RunBound) {
        bytes += statement.sql.size();
      }
      for (const DbParam& param : statement.params) bytes += param ? param->size() : 0;
    }
  }
  for (const std::string_view statement : reset) bytes += statement.size();
  if (reset_after) bytes += kSessionResetQuestionsKept.size() + kept_list.size();
  if (bytes > kPipelinedBytes) return nullptr;
  // The driver's own stretch, built before anything is sent.
  std::string wire_bytes;
  std::vector<PgWireStep> wire_steps;
  if (wire) {
    const auto run_portal = [&](std::string_view portal) {
      pg_wire::describe_portal(wire_bytes, portal);
      pg_wire::execute(wire_bytes, portal);
      wire_steps.push_back(PgWireStep::Run);
    };
    const auto write_one = [&](const DbPipelined& statement, const std::string& kept_name) {
      switch (statement.step) {
        case DbPipelinedStep::Run:
          pg_wire::parse(wire_bytes, "", statement.sql);
          pg_wire::bind(wire_bytes, "", "", statement.params);
          run_portal("");
          break;
        case DbPipelinedStep::Parse:
          pg_wire::parse(wire_bytes, "", statement.sql);
          wire_steps.push_back(PgWireStep::Parse);
          break;
        case DbPipelinedStep::BindParsed:
          pg_wire::bind(wire_bytes, kDbBoundPortal, "", statement.params);
          wire_steps.push_back(PgWireStep::Bind);
          break;
        case DbPipelinedStep::RunKept:
          pg_wire::bind(wire_bytes, "", kept_name, statement.params);
          run_portal("");
          break;
        case DbPipelinedStep::RunBound: run_portal(kDbBoundPortal); break;
      }
    };
    for (std::size_t i = 0; i < before.size(); ++i) write_one(before[i], kept_before[i]);
    write_one({first, first_params, DbPipelinedStep::RunKept}, first_name);
    for (std::size_t i = 0; i < wire_then; ++i) write_one(then[i], kept_then[i]);
    pg_wire::sync(wire_bytes);
  }
  if (PQenterPipelineMode(conn_) != 1) return nullptr;
  std::size_t sent = 0;
  try {
    last_failure_stale_ = false;
    const auto send_one = [&](const DbPipelined& statement, const std::string& kept_name) {
      ++sent;
      switch (statement.step) {
        case DbPipelinedStep::Run: send(statement.sql, statement.params, false); break;
        case DbPipelinedStep::RunKept: send_prepared(kept_name, statement.params, false); break;
        case DbPipelinedStep::Parse:
        case DbPipelinedStep::BindParsed:
        case DbPipelinedStep::RunBound: throw DbError(DbErrorCase::Other, "a parsed statement outside the stretch");
      }
    };
    if (wire) {
      // What the statements below would have noted as they went.
      pipelined_reset_.reset();
      no_statement_prepared_by_sql_ = false;
      wire_failed_ = false;
      wire_write(wire_bytes);
      note_message(wire_bytes.size());
    } else {
      for (std::size_t i = 0; i < before.size(); ++i) send_one(before[i], kept_before[i]);
      ++sent;
      send_prepared(first_name, first_params, false);
    }
    for (std::size_t i = wire_then; i < then.size(); ++i) send_one(then[i], kept_then[i]);
    if (!PQpipelineSync(conn_)) throw DbError(lost() ? DbErrorCase::Io : DbErrorCase::Other, PQerrorMessage(conn_));
    flush_sent();
    if (reset_after) {
      for (const std::string_view statement : reset) send(statement, {}, false);
      const DbParam kept_names_param[] = {kept_list};
      if (questions) {
        send_prepared(*questions, kept_names_param, false);
      } else {
        send(kSessionResetQuestionsKept, kept_names_param, false);
      }
      if (!PQpipelineSync(conn_)) throw DbError(lost() ? DbErrorCase::Io : DbErrorCase::Other, PQerrorMessage(conn_));
      flush_sent();
    }
    next_rows_by_row();
  } catch (...) {
    // Part of the pipeline may be out: the connection's state is unknown.
    broken_ = true;
    throw;
  }
  return std::make_unique<PgPipeline>(*this, std::move(wire_steps), sent, reset_after ? reset.size() + 1 : 0);
}

// ---- opening ------------------------------------------------------------------

void add_option(std::string& conninfo, std::string_view key, std::string_view value) {
  conninfo.append(key);
  conninfo.append("='");
  for (const char c : value) {
    if (c == '\'' || c == '\\') conninfo.push_back('\\');
    conninfo.push_back(c);
  }
  conninfo.append("' ");
}

// True when the server answers a TLS request with "no": it offers no TLS.
bool server_declines_tls(const std::string& address, std::uint16_t port, DbDeadline deadline) {
  try {
    const auto left = [&] {
      return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - std::chrono::steady_clock::now()));
    };
    UniqueFd socket = tcp_connect(resolve_first_address(address, port, left()), left());
    // SSLRequest: length 8, then the code 1234 5679.
    const unsigned char request[8] = {0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f};
    if (::send(socket.get(), request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
      return false;
    }
    if (wait_socket(socket.get(), POLLIN, deadline, nullptr) != SocketWait::Ready) return false;
    char answer = 0;
    return ::recv(socket.get(), &answer, 1, 0) == 1 && answer == 'N';
  } catch (const std::exception&) {
    return false;
  }
}

class PgConnector final : public DbConnector {
 public:
  explicit PgConnector(DbConnectSettings settings) : settings_(std::move(settings)) {}

  std::shared_ptr<DbDriverConnection> connect(DbDeadline deadline, const CancellationToken* cancel) override {
    // Shared: the pool opens several connections side by side.
    std::shared_lock lock(mutex_);
    if (wiped_) throw DbError(DbErrorCase::PoolClosed, "connector wiped");
    validate();
    load_postgres_client_library();
    const std::uint16_t port = settings_.port ? settings_.port : kPostgresDefaultPort;
    const std::string address = resolve_server_address(settings_.host, port, deadline);
    switch (settings_.tls_mode) {
      case DbTlsMode::Disable: return attempt(address, port, "disable", deadline, cancel);
      case DbTlsMode::Require: return attempt(address, port, "require", deadline, cancel);
      case DbTlsMode::VerifyCa: return attempt(address, port, "verify-ca", deadline, cancel);
      case DbTlsMode::VerifyFull: return attempt(address, port, "verify-full", deadline, cancel);
      case DbTlsMode::Prefer: break;
    }
    // libpq's own "prefer" falls back to a plain connection after any TLS
    // failure; here only a server that offers no TLS gets one.
    try {
      return attempt(address, port, "require", deadline, cancel);
    } catch (const DbError& failure) {
      if (failure.cause != DbErrorCase::Tls || !server_declines_tls(address, port, deadline)) throw;
    }
    return attempt(address, port, "disable", deadline, cancel);
  }

  void wipe_secrets() override {
    std::unique_lock lock(mutex_);
    wiped_ = true;
    if (settings_.password) settings_.password->wipe();
  }

 private:
  void validate() const {
    const bool bad = text::contains_nul(settings_.host) || text::contains_nul(settings_.username) ||
                     text::contains_nul(settings_.database) ||
                     (settings_.password && text::contains_nul(settings_.password->view())) ||
                     (settings_.tls_server_name && text::contains_nul(*settings_.tls_server_name));
    if (bad) throw DbError(DbErrorCase::Configuration, "a setting holds U+0000");
    if (settings_.ca_file) check_ca_file(*settings_.ca_file);
  }

  std::string conninfo(const std::string& address, std::uint16_t port, std::string_view sslmode) const {
    std::string out;
    add_option(out, "host", settings_.tls_server_name.value_or(settings_.host));
    add_option(out, "hostaddr", address);
    add_option(out, "port", std::to_string(port));
    add_option(out, "dbname", settings_.database);
    add_option(out, "user", settings_.username);
    add_option(out, "password", settings_.password ? settings_.password->view() : std::string_view());
    add_option(out, "sslmode", sslmode);
    const bool verifies = sslmode == "verify-ca" || sslmode == "verify-full";
    add_option(out, "sslrootcert",
               settings_.ca_file ? *settings_.ca_file : verifies ? system_ca_file() : std::string(kNoFile));
    // Every other setting libpq would take from the environment or from the
    // home folder is given its built-in value here.
    for (const char* key : {"passfile", "sslcert", "sslkey", "sslcrl"}) add_option(out, key, kNoFile);
    add_option(out, "sslcrldir", "");
    add_option(out, "sslsni", "1");
    add_option(out, "sslcompression", "0");
    add_option(out, "ssl_min_protocol_version", "TLSv1.2");
    add_option(out, "ssl_max_protocol_version", "");
    add_option(out, "gssencmode", "disable");
    add_option(out, "krbsrvname", "postgres");
    add_option(out, "gsslib", "");
    add_option(out, "channel_binding", "prefer");
    add_option(out, "requirepeer", "");
    add_option(out, "connect_timeout", "");
    add_option(out, "options", "");
    add_option(out, "application_name", "");
    add_option(out, "target_session_attrs", "any");
    add_option(out, "client_encoding", "UTF8");
    return out;
  }

  std::shared_ptr<DbDriverConnection> attempt(const std::string& address, std::uint16_t port,
                                              std::string_view sslmode, DbDeadline deadline,
                                              const CancellationToken* cancel) const {
    std::string info = conninfo(address, port, sslmode);
    PGconn* raw = PQconnectStart(info.c_str());
    wipe_string(info);
    if (!raw) throw DbError(DbErrorCase::Other, "out of memory");
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(raw, &PQfinish);
    PQsetErrorVerbosity(raw, PQERRORS_VERBOSE);
    if (PQstatus(raw) == CONNECTION_BAD) throw DbError(DbErrorCase::Configuration, PQerrorMessage(raw));

    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    ConnStatusType phase = PQstatus(raw);
    while (polling != PGRES_POLLING_OK) {
      if (polling == PGRES_POLLING_FAILED) throw classify_failure(raw, phase);
      const short events = polling == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      // What the TLS session has decrypted already is no news to the socket.
      SSL* tls = PQsslInUse(raw) ? static_cast<SSL*>(PQsslStruct(raw, "OpenSSL")) : nullptr;
      const bool held = events == POLLIN && tls && SSL_pending(tls) > 0;
      if (!held && wait_socket(PQsocket(raw), events, deadline, cancel) != SocketWait::Ready) {
        throw DbError(DbErrorCase::PoolTimedOut, "connection not opened in time");
      }
      phase = PQstatus(raw);
      polling = PQconnectPoll(raw);
    }
    return std::make_shared<PgConnection>(conn.release(), settings_.read_only);
  }

  static DbError classify_failure(PGconn* conn, ConnStatusType phase) {
    const std::string message = PQerrorMessage(conn);
    if (std::optional<DbServerError> server = server_error_in(message)) {
      const bool retry = server->code == "53300" || server->code == "57P03";
      DbError error(std::move(*server));
      error.retry_connect = retry;
      return error;
    }
    if (phase == CONNECTION_SSL_STARTUP) return DbError(DbErrorCase::Tls, message);
    if (phase == CONNECTION_STARTED || phase == CONNECTION_MADE || phase == CONNECTION_NEEDED) {
      DbError error(DbErrorCase::Io, message);
      error.retry_connect = message.find(system_error_text(ECONNREFUSED)) != std::string::npos;
      return error;
    }
    return DbError(DbErrorCase::Other, message);
  }

  std::shared_mutex mutex_;
  DbConnectSettings settings_;
  bool wiped_ = false;
};

}  // namespace

std::unique_ptr<DbConnector> make_postgres_connector(DbConnectSettings settings) {
  return std::make_unique<PgConnector>(std::move(settings));
}

}  // namespace qv
