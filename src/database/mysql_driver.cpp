// MySQL and MariaDB through MariaDB Connector/C. Statements with parameters
// are prepared (one statement each, parameters bound with their lengths);
// plain texts go through the text protocol, never with multi-statements.
// Rows are read as they arrive. A running statement is stopped with KILL
// QUERY sent on a short connection of its own. Connections are opened
// without blocking so that the deadline and a cancellation cut every wait.
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include "database/client_libraries.h"
#include "database/driver.h"
#include "database/driver_support.h"
#include "runtime/cancellation.h"
#include "runtime/deadline.h"
#include "runtime/waits.h"
#include "text/ascii.h"

namespace qv {
namespace {

constexpr std::uint16_t kMysqlDefaultPort = 3306;
constexpr unsigned kBinaryCharset = 63;
constexpr unsigned long kInitialValueBuffer = 256;
// A value read out of its row's packet in parts is read this much at a time.
constexpr unsigned long kValuePieceBytes = 1u << 20;
// A longer value is read out of the packet for its reader alone, never into
// the row's buffer: that buffer would keep a copy of it for the rest of the
// read beside the packet, and a row of several such values would be held
// twice over.
constexpr unsigned long kSlotValueBytes = kValuePieceBytes;
// How long the short connection that carries a KILL QUERY may take, its
// statement included.
constexpr NamedWait kKillConnect{"db.mysql.kill_connect", std::chrono::seconds(12)};

using MysqlHandle = std::unique_ptr<MYSQL, void (*)(MYSQL*)>;

void close_mysql(MYSQL* mysql) { mysql_close(mysql); }

bool is_integer_type(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool is_float_type(enum_field_types type) { return type == MYSQL_TYPE_FLOAT || type == MYSQL_TYPE_DOUBLE; }

// The DbError of a failed call: a server error keeps its number and SQLSTATE;
// the client's own errors (numbers from 2000) are sorted by cause.
DbError mysql_failure(unsigned number, const char* sql_state, const char* message) {
  const std::string text = message ? message : "";
  if (number > 0 && number < 2000) {
    return DbError(DbServerError{text, std::to_string(number), std::string(sql_state ? sql_state : ""), std::nullopt});
  }
  switch (number) {
    case 2002:    // CR_CONNECTION_ERROR
    case 2003: {  // CR_CONN_HOST_ERROR
      DbError error(DbErrorCase::Io, text);
      error.retry_connect = text.find("(" + std::to_string(ECONNREFUSED) + ")") != std::string::npos;
      return error;
    }
    case 2005:  // CR_UNKNOWN_HOST
    case 2006:  // CR_SERVER_GONE_ERROR
    case 2013:  // CR_SERVER_LOST
    case 2055:  // CR_SERVER_LOST_EXTENDED
      return DbError(DbErrorCase::Io, text);
    case 2026:  // CR_SSL_CONNECTION_ERROR
      return DbError(DbErrorCase::Tls, text);
    default:
      return DbError(DbErrorCase::Other, text);
  }
}

DbError connection_failure(MYSQL* mysql) {
  return mysql_failure(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql));
}

DbError statement_failure(MYSQL_STMT* stmt) {
  // A failure while rows stream in (a stopped statement) is kept on the
  // connection rather than on the statement.
  if (mysql_stmt_errno(stmt) == 0 && stmt->mysql) return connection_failure(stmt->mysql);
  return mysql_failure(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

DbResultColumn describe(const MYSQL_FIELD& field) {
  DbResultColumn column;
  column.name.assign(field.name, field.name_length);
  column.type = field.type;
  column.flags = field.flags;
  column.length = static_cast<std::int64_t>(field.length);
  column.decimals = field.decimals;
  column.charset = field.charsetnr;
  return column;
}

// Every connection's time zone is UTC, so that dates read the same from any
// server; the character set is asked for at the handshake.
constexpr const char* kTimeZoneSetUp = "SET time_zone = '+00:00'";
// Both again, after a reset gave the session the server's defaults.
constexpr std::string_view kSessionSetUp = "SET NAMES utf8mb4, time_zone = '+00:00'";

// Drives one non-blocking call of Connector/C (`status` from its _start) to
// its end through `resume` (its _cont), waiting on the socket in between.
template <class Resume>
void drive(MYSQL* mysql, int status, DbDeadline deadline, const CancellationToken* cancel, Resume resume) {
  while (status != 0) {
    short events = 0;
    if (status & MYSQL_WAIT_READ) events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
    DbDeadline wake = deadline;
    if (status & MYSQL_WAIT_TIMEOUT) {
      wake = std::min(wake, deadline_after(std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql))));
    }
    short revents = 0;
    const SocketWait waited = wait_socket(mysql_get_socket(mysql), events, wake, cancel, &revents);
    int ready = 0;
    if (waited == SocketWait::Cancelled) throw DbError(DbErrorCase::PoolTimedOut, "cancelled while connecting");
    if (waited == SocketWait::TimedOut) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw DbError(DbErrorCase::PoolTimedOut, "server did not answer in time");
      }
      ready = MYSQL_WAIT_TIMEOUT;
    } else {
      if (revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
      if (revents & (POLLOUT | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_WRITE;
      if (revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
    }
    status = resume(ready);
  }
}

struct MysqlShared;

class MysqlConnection;

// Reads of one value that every row kind shares, from its bytes (text
// protocol, and non-numeric columns of the binary protocol).
class MysqlValueReads {
 protected:
  static std::optional<std::int64_t> int_of(const DbResultColumn& column, std::string_view text, std::size_t index) {
    const auto type = static_cast<enum_field_types>(column.type);
    if (!is_integer_type(type) || (column.flags & UNSIGNED_FLAG)) throw column_type_mismatch("integer", index);
    return parse_i64(text);
  }
  static std::optional<std::uint64_t> uint_of(const DbResultColumn& column, std::string_view text,
                                              std::size_t index) {
    const auto type = static_cast<enum_field_types>(column.type);
    if (type == MYSQL_TYPE_BIT) {
      std::uint64_t value = 0;
      for (const char byte : text) value = (value << 8) | static_cast<unsigned char>(byte);
      return value;
    }
    if (!is_integer_type(type)) throw column_type_mismatch("unsigned integer", index);
    const auto parsed = parse_u64(text);
    if (!parsed) throw column_type_mismatch("unsigned integer", index);
    return parsed;
  }
  static std::optional<double> float_of(const DbResultColumn& column, std::string_view text, std::size_t index) {
    if (!is_float_type(static_cast<enum_field_types>(column.type))) throw column_type_mismatch("floating-point", index);
    return parse_f64(text);
  }
};

// Rows of the text protocol (mysql_use_result): every value arrives as bytes.
class MysqlTextRows final : public DbRows, MysqlValueReads {
 public:
  MysqlTextRows(MysqlConnection& connection, MYSQL* mysql, const CancellationToken* cancel);
  ~MysqlTextRows() override;

  const std::vector<DbResultColumn>& columns() const override { return columns_; }
  bool next() override;
  void stop() override;
  std::uint64_t affected_rows() const override { return affected_; }

  bool is_null(std::size_t column) const override { return current(column) == nullptr; }
  std::optional<std::int64_t> get_i64(std::size_t column) const override {
    if (is_null(column)) return std::nullopt;
    return int_of(columns_[column], value(column), column);
  }
  std::optional<std::uint64_t> get_u64(std::size_t column) const override {
    if (is_null(column)) return std::nullopt;
    return uint_of(columns_[column], value(column), column);
  }
  std::optional<double> get_f64(std::size_t column) const override {
    if (is_null(column)) return std::nullopt;
    return float_of(columns_[column], value(column), column);
  }
  std::optional<std::string> get_text(std::size_t column) const override {
    if (is_null(column)) return std::nullopt;
    return std::string(value(column));
  }
  std::optional<std::string> get_bytes(std::size_t column) const override { return get_text(column); }
  bool view_bytes(std::size_t column, std::string_view& out) const override {
    if (is_null(column)) return false;
    out = value(column);
    return true;
  }

 private:
  const char* current(std::size_t column) const {
    if (!row_) throw DbError(DbErrorCase::Other, "no current row");
    if (column >= columns_.size()) throw DbError(DbErrorCase::Other, "column index out of bounds");
    return row_[column];
  }
  std::string_view value(std::size_t column) const { return {current(column), lengths_[column]}; }
  void finish();

  MysqlConnection& connection_;
  MYSQL* mysql_;
  CancelRegistration registration_;
  MYSQL_RES* result_ = nullptr;
  MYSQL_ROW row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  std::vector<DbResultColumn> columns_;
  std::uint64_t affected_ = 0;
  bool done_ = false;
};

// Rows of a prepared statement (the binary protocol): integers and floats
// arrive as numbers, everything else as bytes.
class MysqlStatementRows final : public DbRows, MysqlValueReads {
 public:
  MysqlStatementRows(MysqlConnection& connection, MYSQL_STMT* stmt, const CancellationToken* cancel);
  ~MysqlStatementRows() override;

  const std::vector<DbResultColumn>& columns() const override { return columns_; }
  bool next() override;
  void stop() override;
  std::uint64_t affected_rows() const override { return affected_; }

  bool is_null(std::size_t column) const override { return slot(column).null; }
  std::optional<std::int64_t> get_i64(std::size_t column) const override {
    const Slot& value = whole(column);
    if (value.null) return std::nullopt;
    if (value.kind == Slot::Kind::Integer) {
      if (value.is_unsigned) throw column_type_mismatch("integer", column);
      return value.integer;
    }
    return int_of(columns_[column], value.text(), column);
  }
  std::optional<std::uint64_t> get_u64(std::size_t column) const override {
    const Slot& value = whole(column);
    if (value.null) return std::nullopt;
    if (value.kind == Slot::Kind::Integer) {
      if (!value.is_unsigned && value.integer < 0) throw column_type_mismatch("unsigned integer", column);
      return static_cast<std::uint64_t>(value.integer);
    }
    return uint_of(columns_[column], value.text(), column);
  }
  std::optional<double> get_f64(std::size_t column) const override {
    const Slot& value = slot(column);
    if (value.null) return std::nullopt;
    if (value.kind == Slot::Kind::Float) return static_cast<double>(value.single);
    if (value.kind == Slot::Kind::Double) return value.real;
    throw column_type_mismatch("floating-point", column);
  }
  std::optional<std::string> get_text(std::size_t column) const override {
    if (read_apart(slot(column))) return read_out(column);
    const Slot& value = whole(column);
    if (value.null) return std::nullopt;
    switch (value.kind) {
      case Slot::Kind::Integer:
        return value.is_unsigned ? std::to_string(static_cast<std::uint64_t>(value.integer))
                                 : std::to_string(value.integer);
      case Slot::Kind::Float: return fmt::format("{}", value.single);
      case Slot::Kind::Double: return fmt::format("{}", value.real);
      case Slot::Kind::Bytes: return std::string(value.text());
    }
    return std::nullopt;
  }
  std::optional<std::string> get_bytes(std::size_t column) const override { return get_text(column); }
  bool view_bytes(std::size_t column, std::string_view& out) const override {
    if (read_apart(slot(column))) return false;
    const Slot& value = whole(column);
    if (value.null || value.kind != Slot::Kind::Bytes) return false;
    out = value.text();
    return true;
  }
  std::optional<std::uint64_t> bytes_length(std::size_t column) const override {
    const Slot& value = slot(column);
    if (value.null || value.kind != Slot::Kind::Bytes) return std::nullopt;
    return value.length;
  }
  bool read_bytes_in_pieces(std::size_t column, const std::function<void(std::string_view)>& piece) const override;

 private:
  struct Slot {
    enum class Kind { Integer, Float, Double, Bytes };
    Kind kind = Kind::Bytes;
    bool is_unsigned = false;
    std::int64_t integer = 0;
    float single = 0;
    double real = 0;
    std::string bytes;
    unsigned long length = 0;
    my_bool null = 0;
    my_bool truncated = 0;
    // The value did not fit its buffer: the rest still waits in the row's
    // packet, read out only when asked for.
    bool pending = false;
    std::string_view text() const { return {bytes.data(), std::min<std::size_t>(length, bytes.size())}; }
  };

  const Slot& slot(std::size_t column) const {
    if (!has_row_) throw DbError(DbErrorCase::Other, "no current row");
    if (column >= slots_.size()) throw DbError(DbErrorCase::Other, "column index out of bounds");
    return slots_[column];
  }
  // The slot with its whole value read out of the packet.
  const Slot& whole(std::size_t column) const;
  // A value still in the packet that is too long for the row's buffer.
  static bool read_apart(const Slot& value) {
    return !value.null && value.pending && value.length > kSlotValueBytes;
  }
  // Such a value, read out of the packet into a string of its own.
  std::string read_out(std::size_t column) const;
  // `size` bytes of a pending value from `offset` into `buffer`.
  void read_part(std::size_t column, unsigned long offset, char* buffer, unsigned long size) const;
  // Binds the buffers whole() grew, before the next fetch writes into them.
  void rebind_grown();
  void bind_results();
  void finish();

  MysqlConnection& connection_;
  MYSQL_STMT* stmt_;
  CancelRegistration registration_;
  std::vector<DbResultColumn> columns_;
  // Values are read out of the packet when first asked for.
  mutable std::vector<Slot> slots_;
  mutable std::vector<MYSQL_BIND> binds_;
  mutable bool rebind_ = false;
  std::uint64_t affected_ = 0;
  bool has_row_ = false;
  bool done_ = false;
};

// What a pool's MySQL connections share: their settings (with the password)
// and the way a short connection is opened to stop a statement.
struct MysqlShared {
  std::shared_mutex mutex;
  DbConnectSettings settings;
  bool wiped = false;
  // Cancelled when the settings are wiped: the short connections that carry
  // a stop, which hold them meanwhile, end then rather than keep the pool's
  // closing waiting on a server that does not answer.
  CancellationToken wiping;

  // A connection that has run its set-up statements; throws DbError.
  std::shared_ptr<MysqlConnection> connect(DbDeadline deadline, const CancellationToken* cancel,
                                           const std::shared_ptr<MysqlShared>& self);
};

class MysqlConnection final : public DbDriverConnection {
 public:
  // `read_only`: the profile's sessions are read-only, which a reset sets
  // up again.
  MysqlConnection(MysqlHandle mysql, std::shared_ptr<MysqlShared> shared, bool read_only)
      : mysql_(std::move(mysql)),
        shared_(std::move(shared)),
        thread_id_(mysql_thread_id(mysql_.get())),
        read_only_(read_only) {
    const char* version = mysql_->server_version;
    mariadb_ = version && std::string_view(version).find("MariaDB") != std::string_view::npos;
  }

  DbEngine engine() const override { return DbEngine::Mysql; }

  std::unique_ptr<DbRows> query(std::string_view sql, std::span<const DbParam> params,
                                const CancellationToken* cancel) override {
    check_usable();
    std::size_t sent = sql.size();
    for (const DbParam& param : params) sent += param ? param->size() : 0;
    note_message(sent);
    MYSQL_STMT* stmt = mysql_stmt_init(mysql_.get());
    if (!stmt) throw DbError(DbErrorCase::Other, "out of memory");
    std::unique_ptr<MYSQL_STMT, my_bool (*)(MYSQL_STMT*)> owned(stmt, &mysql_stmt_close);
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) throw failed(statement_failure(stmt));
    if (mysql_stmt_param_count(stmt) != params.size()) {
      throw DbError(DbErrorCase::Other, "the statement's parameters do not match the values given");
    }
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<unsigned long> lengths(params.size());
    std::vector<my_bool> nulls(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      nulls[i] = params[i] ? 0 : 1;
      binds[i].is_null = &nulls[i];
      if (params[i]) {
        binds[i].buffer = const_cast<char*>(params[i]->data());
        lengths[i] = params[i]->size();
        binds[i].buffer_length = lengths[i];
        binds[i].length = &lengths[i];
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) throw failed(statement_failure(stmt));
    CancelRegistration registration;
    if (cancel) registration = cancel->on_cancel([this] { this->cancel(); });
    if (mysql_stmt_execute(stmt) != 0) throw failed(statement_failure(stmt));
    registration.reset();
    return std::make_unique<MysqlStatementRows>(*this, owned.release(), cancel);
  }

  std::unique_ptr<DbRows> query_text(std::string_view sql, const CancellationToken* cancel) override {
    check_usable();
    note_message(sql.size());
    CancelRegistration registration;
    if (cancel) registration = cancel->on_cancel([this] { this->cancel(); });
    if (mysql_real_query(mysql_.get(), sql.data(), sql.size()) != 0) throw failed(connection_failure(mysql_.get()));
    registration.reset();
    return std::make_unique<MysqlTextRows>(*this, mysql_.get(), cancel);
  }

  void execute_within(std::string_view sql, DbDeadline deadline) override {
    MYSQL* mysql = mysql_.get();
    int rc = 0;
    try {
      drive(mysql, mysql_real_query_start(&rc, mysql, sql.data(), sql.size()), deadline, nullptr,
            [&](int ready) { return mysql_real_query_cont(&rc, mysql, ready); });
    } catch (const DbError&) {
      broken_ = true;
      throw;
    }
    if (rc != 0) throw failed(connection_failure(mysql));
    if (mysql_field_count(mysql) == 0) return;
    MYSQL_RES* result = nullptr;
    try {
      drive(mysql, mysql_store_result_start(&result, mysql), deadline, nullptr,
            [&](int ready) { return mysql_store_result_cont(&result, mysql, ready); });
    } catch (const DbError&) {
      broken_ = true;
      throw;
    }
    if (!result) throw failed(connection_failure(mysql));
    mysql_free_result(result);
  }

  // COM_RESET_CONNECTION: user variables, temporary tables, prepared
  // statements and named locks go, session variables take the global
  // values again; then the connection's own set-up once more.
  void reset_session(DbDeadline deadline) override {
    MYSQL* mysql = mysql_.get();
    int rc = 0;
    try {
      drive(mysql, mysql_reset_connection_start(&rc, mysql), deadline, nullptr,
            [&](int ready) { return mysql_reset_connection_cont(&rc, mysql, ready); });
    } catch (const DbError&) {
      broken_ = true;
      throw;
    }
    if (rc != 0) {
      broken_ = true;
      throw failed(connection_failure(mysql));
    }
    // The sql_mode this session was read by, given back: the reset gave it
    // the server's current default. Mode names are words and commas; a
    // mode written otherwise is read again instead.
    const bool plain = std::all_of(sql_mode_.begin(), sql_mode_.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ',';
    });
    std::string set_up(kSessionSetUp);
    if (plain) set_up += ", sql_mode = '" + sql_mode_ + "'";
    // A read-only profile's own setting, in the same statement: MariaDB
    // names it tx_read_only, MySQL transaction_read_only.
    if (read_only_) set_up += mariadb_ ? ", SESSION tx_read_only = 1" : ", SESSION transaction_read_only = 1";
    execute_within(set_up, deadline);
    if (!plain) reload_sql_dialect(deadline);
  }

  DbTransactionState transaction_state() const override {
    return (mysql_->server_status & SERVER_STATUS_IN_TRANS) ? DbTransactionState::InTransaction
                                                            : DbTransactionState::Idle;
  }
  bool autocommit() const override { return (mysql_->server_status & SERVER_STATUS_AUTOCOMMIT) != 0; }
  bool is_broken() const override { return broken_ || abandoned_.load(); }
  bool session_intact() const override { return true; }
  // The server reports NO_BACKSLASH_ESCAPES in every answer's status;
  // ANSI_QUOTES and IGNORE_SPACE only in @@sql_mode, read when the connection opens and on request, with
  // the modes and the client character set no reading follows.
  SqlDialect sql_dialect() const override {
    SqlDialect dialect =
        SqlDialect::mysql((mysql_->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0, ansi_quotes_);
    dialect.ignore_space = ignore_space_;
    dialect.modeled = modeled_;
    return dialect;
  }
  void reload_sql_dialect(DbDeadline deadline) override { reload_sql_dialect(deadline, nullptr); }
  // `cancel` ends it as it ends the opening of the connection.
  void reload_sql_dialect(DbDeadline deadline, const CancellationToken* cancel) {
    MYSQL* mysql = mysql_.get();
    static constexpr std::string_view kSqlMode = "SELECT @@SESSION.sql_mode, @@SESSION.character_set_client";
    int rc = 0;
    MYSQL_RES* result = nullptr;
    try {
      drive(mysql, mysql_real_query_start(&rc, mysql, kSqlMode.data(), kSqlMode.size()), deadline, cancel,
            [&](int ready) { return mysql_real_query_cont(&rc, mysql, ready); });
      if (rc != 0) throw failed(connection_failure(mysql));
      drive(mysql, mysql_store_result_start(&result, mysql), deadline, cancel,
            [&](int ready) { return mysql_store_result_cont(&result, mysql, ready); });
    } catch (const DbError& failure) {
      if (failure.cause != DbErrorCase::Database) broken_ = true;
      throw;
    }
    if (!result) throw failed(connection_failure(mysql));
    const MYSQL_ROW row = mysql_fetch_row(result);
    const unsigned long* lengths = row ? mysql_fetch_lengths(result) : nullptr;
    const std::string mode = row && row[0] ? std::string(row[0], lengths[0]) : std::string();
    const std::string charset =
        row && mysql_num_fields(result) > 1 && row[1] ? std::string(row[1], lengths[1]) : std::string();
    mysql_free_result(result);
    sql_mode_ = mode;
    // A comma-separated list of mode names.
    ansi_quotes_ = false;
    ignore_space_ = false;
    // The connection asks for utf8mb4, where no byte of a longer character
    // is a quote or a backslash; other sets (gbk, sjis, big5, ...) may end
    // a character in one.
    modeled_ = charset == "utf8mb4";
    for (std::size_t at = 0; at <= mode.size();) {
      const std::size_t comma = std::min(mode.find(',', at), mode.size());
      const std::string_view name = std::string_view(mode).substr(at, comma - at);
      if (name == "ANSI_QUOTES") ansi_quotes_ = true;
      if (name == "IGNORE_SPACE") ignore_space_ = true;
      if (name == "ORACLE" || name == "MSSQL") modeled_ = false;
      at = comma + 1;
    }
  }

  void cancel() override {
    cancels_.start([shared = shared_, thread_id = thread_id_] {
      const DbDeadline deadline = deadline_after(kKillConnect.get());
      auto killer = shared->connect(deadline, &shared->wiping, shared);
      killer->execute_within("KILL QUERY " + std::to_string(thread_id), deadline);
    });
  }
  bool settle_cancels(DbDeadline deadline) override { return cancels_.settle(deadline); }
  // Connector/C reads a statement's answer blocking: the socket shut down
  // under it ends that read at once, the descriptor staying open (and its
  // number taken) until the connection closes.
  void abandon() override {
    abandoned_.store(true);
    cancel();
    ::shutdown(mysql_get_socket(mysql_.get()), SHUT_RDWR);
  }

  // Marks the connection unusable when a failure lost it, and passes the
  // failure on.
  DbError failed(DbError error) {
    if (error.cause == DbErrorCase::Io) broken_ = true;
    return error;
  }
  void mark_broken() { broken_ = true; }
  bool holds_large_buffers() const override { return large_buffers_; }
  // A packet of `bytes` went through the client library's buffers, which
  // grow to hold it.
  void note_message(std::size_t bytes) {
    if (bytes >= kDbLargeBufferBytes) large_buffers_ = true;
  }

 private:
  void check_usable() const {
    if (broken_) throw DbError(DbErrorCase::Io, "connection is broken");
  }

  MysqlHandle mysql_;
  std::shared_ptr<MysqlShared> shared_;
  unsigned long thread_id_;
  PendingCancels cancels_;
  bool broken_ = false;
  std::atomic<bool> abandoned_{false};
  std::string sql_mode_;
  bool mariadb_ = false;
  bool read_only_ = false;
  bool ansi_quotes_ = false;
  bool ignore_space_ = false;
  bool modeled_ = true;
  bool large_buffers_ = false;
};

// ---- text rows ------------------------------------------------------------------

MysqlTextRows::MysqlTextRows(MysqlConnection& connection, MYSQL* mysql, const CancellationToken* cancel)
    : connection_(connection), mysql_(mysql) {
  if (mysql_field_count(mysql) == 0) {
    affected_ = mysql_affected_rows(mysql);
    done_ = true;
    return;
  }
  result_ = mysql_use_result(mysql);
  if (!result_) {
    done_ = true;
    throw connection_.failed(connection_failure(mysql));
  }
  const unsigned count = mysql_num_fields(result_);
  const MYSQL_FIELD* fields = mysql_fetch_fields(result_);
  for (unsigned i = 0; i < count; ++i) columns_.push_back(describe(fields[i]));
  if (cancel) registration_ = cancel->on_cancel([&connection] { connection.cancel(); });
}

MysqlTextRows::~MysqlTextRows() {
  if (!done_) {
    try {
      stop();
    } catch (const std::exception&) {
      connection_.mark_broken();
    }
  }
  if (result_) mysql_free_result(result_);
}

bool MysqlTextRows::next() {
  row_ = nullptr;
  if (done_) return false;
  row_ = mysql_fetch_row(result_);
  if (row_) {
    lengths_ = mysql_fetch_lengths(result_);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < columns_.size(); ++i) bytes += lengths_[i];
    connection_.note_message(bytes);
    return true;
  }
  finish();
  return false;
}

void MysqlTextRows::finish() {
  done_ = true;
  if (mysql_errno(mysql_) != 0) throw connection_.failed(connection_failure(mysql_));
}

void MysqlTextRows::stop() {
  row_ = nullptr;
  if (done_) return;
  done_ = true;
  connection_.cancel();
  // What the server sent before the stop is read and dropped.
  while (mysql_fetch_row(result_)) {
  }
  if (mysql_errno(mysql_) != 0 && connection_.failed(connection_failure(mysql_)).cause == DbErrorCase::Io) {
    throw DbError(DbErrorCase::Io, "connection lost while stopping a statement");
  }
}

// ---- statement rows -------------------------------------------------------------

MysqlStatementRows::MysqlStatementRows(MysqlConnection& connection, MYSQL_STMT* stmt,
                                       const CancellationToken* cancel)
    : connection_(connection), stmt_(stmt) {
  MYSQL_RES* metadata = mysql_stmt_result_metadata(stmt);
  if (!metadata) {
    affected_ = mysql_stmt_affected_rows(stmt);
    done_ = true;
    return;
  }
  const unsigned count = mysql_num_fields(metadata);
  const MYSQL_FIELD* fields = mysql_fetch_fields(metadata);
  for (unsigned i = 0; i < count; ++i) columns_.push_back(describe(fields[i]));
  mysql_free_result(metadata);
  bind_results();
  if (cancel) registration_ = cancel->on_cancel([&connection] { connection.cancel(); });
}

void MysqlStatementRows::bind_results() {
  slots_.resize(columns_.size());
  binds_.assign(columns_.size(), MYSQL_BIND{});
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    Slot& value = slots_[i];
    MYSQL_BIND& bind = binds_[i];
    const auto type = static_cast<enum_field_types>(columns_[i].type);
    if (is_integer_type(type)) {
      value.kind = Slot::Kind::Integer;
      value.is_unsigned = (columns_[i].flags & UNSIGNED_FLAG) != 0;
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &value.integer;
      bind.is_unsigned = value.is_unsigned;
    } else if (type == MYSQL_TYPE_FLOAT) {
      value.kind = Slot::Kind::Float;
      bind.buffer_type = MYSQL_TYPE_FLOAT;
      bind.buffer = &value.single;
    } else if (type == MYSQL_TYPE_DOUBLE) {
      value.kind = Slot::Kind::Double;
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &value.real;
    } else {
      value.kind = Slot::Kind::Bytes;
      value.bytes.resize(kInitialValueBuffer);
      bind.buffer_type = columns_[i].charset == kBinaryCharset ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      bind.buffer = value.bytes.data();
      bind.buffer_length = value.bytes.size();
    }
    bind.length = &value.length;
    bind.is_null = &value.null;
    bind.error = &value.truncated;
  }
  if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
    done_ = true;
    throw statement_failure(stmt_);
  }
}

MysqlStatementRows::~MysqlStatementRows() {
  if (!done_) {
    try {
      stop();
    } catch (const std::exception&) {
      connection_.mark_broken();
    }
  }
  mysql_stmt_close(stmt_);
}

bool MysqlStatementRows::next() {
  has_row_ = false;
  if (done_) return false;
  rebind_grown();
  const int rc = mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) {
    done_ = true;
    return false;
  }
  if (rc == 1) {
    done_ = true;
    throw connection_.failed(statement_failure(stmt_));
  }
  std::size_t bytes = 0;
  for (Slot& value : slots_) {
    // Values longer than their buffer are read again whole when asked for,
    // or in pieces: one of hundreds of megabytes need not be copied out of
    // the packet whole to be shown.
    value.pending = rc == MYSQL_DATA_TRUNCATED && value.truncated && value.kind == Slot::Kind::Bytes;
    if (value.pending) bytes += value.length;
  }
  connection_.note_message(bytes);
  has_row_ = true;
  return true;
}

const MysqlStatementRows::Slot& MysqlStatementRows::whole(std::size_t column) const {
  const Slot& found = slot(column);
  if (!found.pending) return found;
  Slot& value = slots_[column];
  value.bytes.resize(value.length);
  MYSQL_BIND bind = binds_[column];
  bind.buffer = value.bytes.data();
  bind.buffer_length = value.bytes.size();
  if (mysql_stmt_fetch_column(stmt_, &bind, static_cast<unsigned>(column), 0) != 0) {
    throw connection_.failed(statement_failure(stmt_));
  }
  value.pending = false;
  // Later rows are read into the grown buffer. Binding it now would lose
  // the row's other values still in the packet: it waits for the next fetch.
  binds_[column].buffer = value.bytes.data();
  binds_[column].buffer_length = value.bytes.size();
  rebind_ = true;
  return value;
}

void MysqlStatementRows::read_part(std::size_t column, unsigned long offset, char* buffer, unsigned long size) const {
  MYSQL_BIND bind = binds_[column];
  unsigned long length = 0;
  my_bool truncated = 0;
  bind.buffer = buffer;
  bind.buffer_length = size;
  bind.length = &length;
  bind.error = &truncated;
  if (mysql_stmt_fetch_column(stmt_, &bind, static_cast<unsigned>(column), offset) != 0) {
    throw connection_.failed(statement_failure(stmt_));
  }
}

std::string MysqlStatementRows::read_out(std::size_t column) const {
  std::string out(slot(column).length, '\0');
  read_part(column, 0, out.data(), out.size());
  return out;
}

void MysqlStatementRows::rebind_grown() {
  if (!rebind_) return;
  rebind_ = false;
  if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
    done_ = true;
    throw statement_failure(stmt_);
  }
}

bool MysqlStatementRows::read_bytes_in_pieces(std::size_t column,
                                              const std::function<void(std::string_view)>& piece) const {
  const Slot& value = slot(column);
  if (value.null) return false;
  if (!value.pending) return DbRows::read_bytes_in_pieces(column, piece);
  std::string buffer(kValuePieceBytes, '\0');
  for (unsigned long offset = 0; offset < value.length; offset += kValuePieceBytes) {
    read_part(column, offset, buffer.data(), buffer.size());
    piece(std::string_view(buffer.data(), std::min<unsigned long>(kValuePieceBytes, value.length - offset)));
  }
  return true;
}

void MysqlStatementRows::stop() {
  has_row_ = false;
  if (done_) return;
  rebind_grown();
  done_ = true;
  connection_.cancel();
  // What the server sent before the stop is read and dropped.
  int rc = 0;
  while ((rc = mysql_stmt_fetch(stmt_)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
  }
  if (rc == 1 && connection_.failed(statement_failure(stmt_)).cause == DbErrorCase::Io) {
    throw DbError(DbErrorCase::Io, "connection lost while stopping a statement");
  }
}

// ---- opening ----------------------------------------------------------------------

std::shared_ptr<MysqlConnection> MysqlShared::connect(DbDeadline deadline, const CancellationToken* cancel,
                                                      const std::shared_ptr<MysqlShared>& self) {
  std::shared_lock lock(mutex);
  if (wiped) throw DbError(DbErrorCase::PoolClosed, "connector wiped");
  const DbConnectSettings& s = settings;
  if (text::contains_nul(s.host) || text::contains_nul(s.username) || text::contains_nul(s.database) ||
      (s.password && text::contains_nul(s.password->view()))) {
    throw DbError(DbErrorCase::Configuration, "a setting holds U+0000");
  }
  const bool tls = s.tls_mode != DbTlsMode::Disable;
  const bool verifies = s.tls_mode == DbTlsMode::VerifyCa || s.tls_mode == DbTlsMode::VerifyFull;
  if (s.ca_file) check_ca_file(*s.ca_file);
  const std::uint16_t port = s.port ? s.port : kMysqlDefaultPort;
  // Connector/C takes "localhost" to the Unix socket and checks a host
  // name against the certificate only by the name it connected to: only
  // identity checks connect by name, everything else by the address found.
  const std::string host =
      s.tls_mode == DbTlsMode::VerifyFull ? s.host : resolve_server_address(s.host, port, deadline);

  load_mysql_client_library();
  MysqlHandle handle(mysql_init(nullptr), &close_mysql);
  if (!handle) throw DbError(DbErrorCase::Other, "out of memory");
  MYSQL* mysql = handle.get();
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  const unsigned no_local_files = 0;
  mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr);
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  // A server must never be able to read the user's files.
  mysql_options(mysql, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(mysql, MYSQL_INIT_COMMAND, kTimeZoneSetUp);
  // A statement's answer is read blocking: a server silent for longer than
  // any statement may run and its stop take is given up, as every wait on a
  // server is.
  const auto silence = std::chrono::ceil<std::chrono::seconds>(kDbQueryTimeLimit.get() + kDbStopAnswer.get());
  const unsigned silent_seconds = static_cast<unsigned>(std::max<std::int64_t>(1, silence.count()));
  mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &silent_seconds);
  mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &silent_seconds);
  if (tls) {
    const my_bool yes = 1;
    if (s.tls_mode == DbTlsMode::Prefer) {
      mysql_ssl_set(mysql, nullptr, nullptr, nullptr, nullptr, nullptr);
    } else {
      mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &yes);
    }
    // With a CA file the chain is checked in every TLS mode, as libpq does.
    const std::string ca = s.ca_file ? *s.ca_file : verifies ? system_ca_file() : std::string();
    if (!ca.empty()) mysql_options(mysql, MYSQL_OPT_SSL_CA, ca.c_str());
    if (s.tls_mode == DbTlsMode::VerifyFull) mysql_options(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
  }

  MYSQL* connected = nullptr;
  // The call keeps the texts it was given until it ends: the copy of the
  // password lives (and is wiped) here.
  std::string secret(s.password ? s.password->view() : std::string_view());
  struct Wipe {
    std::string& text;
    ~Wipe() { wipe_string(text); }
  } wipe{secret};
  const char* database = s.database.empty() ? nullptr : s.database.c_str();
  const int status = mysql_real_connect_start(&connected, mysql, host.c_str(), s.username.c_str(), secret.c_str(),
                                              database, port, nullptr, CLIENT_FOUND_ROWS);
  drive(mysql, status, deadline, cancel, [&](int ready) { return mysql_real_connect_cont(&connected, mysql, ready); });
  if (!connected) throw connection_failure(mysql);
  // Connector/C goes on without TLS when a server offers none even where TLS
  // is required; such a connection is refused here, before any statement.
  if (tls && s.tls_mode != DbTlsMode::Prefer && !mysql_get_ssl_cipher(mysql)) {
    throw DbError(DbErrorCase::Tls, "server offers no TLS");
  }
  return std::make_shared<MysqlConnection>(std::move(handle), self, settings.read_only);
}

class MysqlConnector final : public DbConnector {
 public:
  explicit MysqlConnector(DbConnectSettings settings) : shared_(std::make_shared<MysqlShared>()) {
    shared_->settings = std::move(settings);
  }

  std::shared_ptr<DbDriverConnection> connect(DbDeadline deadline, const CancellationToken* cancel) override {
    std::shared_ptr<MysqlConnection> connection = shared_->connect(deadline, cancel, shared_);
    // The statements a pooled connection runs are read with its quoting.
    connection->reload_sql_dialect(deadline, cancel);
    return connection;
  }

  void wipe_secrets() override {
    shared_->wiping.cancel();
    std::unique_lock lock(shared_->mutex);
    shared_->wiped = true;
    if (shared_->settings.password) shared_->settings.password->wipe();
  }

 private:
  std::shared_ptr<MysqlShared> shared_;
};

}  // namespace

std::unique_ptr<DbConnector> make_mysql_connector(DbConnectSettings settings) {
  return std::make_unique<MysqlConnector>(std::move(settings));
}

}  // namespace qv
