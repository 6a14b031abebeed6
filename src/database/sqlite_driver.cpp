// SQLite files. The path is opened exactly as given (never as a URI, never
// created); every statement is prepared alone, and a text that holds a
// second statement is refused rather than cut short.
#include <sqlite3.h>

#include <cstdint>
#include <mutex>

#include "database/client_libraries.h"
#include "database/driver.h"
#include "database/driver_support.h"
#include "runtime/cancellation.h"

namespace qv {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// Virtual-machine steps between two looks at a statement's cancellation.
constexpr int kProgressOps = 1000;

DbError sqlite_failure(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db);
  return DbError(DbServerError{sqlite3_errmsg(db), std::to_string(code), std::nullopt, std::nullopt});
}

class SqliteConnection;

class SqliteRows final : public DbRows {
 public:
  SqliteRows(SqliteConnection& connection, sqlite3* db, sqlite3_stmt* stmt, const CancellationToken* cancel);
  ~SqliteRows() override {
    sqlite3_finalize(stmt_);  // no-op on null
    if (watching_) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }

  const std::vector<DbResultColumn>& columns() const override { return columns_; }
  bool next() override;
  void stop() override {
    has_row_ = false;
    done_ = true;
    if (stmt_) sqlite3_reset(stmt_);
  }
  std::uint64_t affected_rows() const override { return affected_; }

  bool is_null(std::size_t column) const override { return type(column) == SQLITE_NULL; }
  std::optional<std::int64_t> get_i64(std::size_t column) const override {
    const int kind = type(column);
    if (kind == SQLITE_NULL) return std::nullopt;
    if (kind != SQLITE_INTEGER) throw column_type_mismatch("integer", column);
    return sqlite3_column_int64(stmt_, static_cast<int>(column));
  }
  std::optional<std::uint64_t> get_u64(std::size_t column) const override {
    const auto value = get_i64(column);
    if (!value) return std::nullopt;
    if (*value < 0) throw column_type_mismatch("unsigned integer", column);
    return static_cast<std::uint64_t>(*value);
  }
  std::optional<double> get_f64(std::size_t column) const override {
    const int kind = type(column);
    if (kind == SQLITE_NULL) return std::nullopt;
    if (kind != SQLITE_FLOAT) throw column_type_mismatch("floating-point", column);
    return sqlite3_column_double(stmt_, static_cast<int>(column));
  }
  std::optional<std::string> get_text(std::size_t column) const override {
    if (type(column) == SQLITE_NULL) return std::nullopt;
    const int index = static_cast<int>(column);
    const auto* text = sqlite3_column_text(stmt_, index);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  }
  std::optional<DbStorageClass> storage_class(std::size_t column) const override {
    switch (type(column)) {
      case SQLITE_INTEGER: return DbStorageClass::Integer;
      case SQLITE_FLOAT: return DbStorageClass::Real;
      case SQLITE_TEXT: return DbStorageClass::Text;
      case SQLITE_BLOB: return DbStorageClass::Blob;
      default: return DbStorageClass::Null;
    }
  }
  bool view_bytes(std::size_t column, std::string_view& out) const override {
    const int kind = type(column);
    if (kind == SQLITE_NULL) return false;
    const int index = static_cast<int>(column);
    // A text is read as UTF-8, as get_text reads it; a blob as stored (an
    // empty one has no pointer).
    const void* data = kind == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt_, index))
                                           : sqlite3_column_blob(stmt_, index);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
    out = data ? std::string_view(static_cast<const char*>(data), size) : std::string_view();
    return true;
  }
  std::optional<std::string> get_bytes(std::size_t column) const override {
    if (type(column) == SQLITE_NULL) return std::nullopt;
    const int index = static_cast<int>(column);
    const void* blob = sqlite3_column_blob(stmt_, index);
    return std::string(static_cast<const char*>(blob), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  }

 private:
  // A cell's storage class is asked before its value is read, and then once
  // more by the getter: the second answer comes from here. It is the class
  // the value was stored with, as read before any conversion of the getter.
  int type(std::size_t column) const {
    if (!has_row_) throw DbError(DbErrorCase::Other, "no current row");
    if (column >= columns_.size()) throw DbError(DbErrorCase::Other, "column index out of bounds");
    if (column != typed_column_) {
      typed_column_ = column;
      column_type_ = sqlite3_column_type(stmt_, static_cast<int>(column));
    }
    return column_type_;
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  CancelRegistration registration_;
  std::vector<DbResultColumn> columns_;
  std::uint64_t affected_ = 0;
  sqlite3_int64 changes_before_ = 0;
  bool has_row_ = false;
  bool done_ = false;
  bool watching_ = false;
  // The current row's last cell whose class was asked, and that class.
  mutable std::size_t typed_column_ = SIZE_MAX;
  mutable int column_type_ = SQLITE_NULL;
};

class SqliteConnection final : public DbDriverConnection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override {
    std::lock_guard lock(mutex_);
    sqlite3_close_v2(db_);
  }

  DbEngine engine() const override { return DbEngine::Sqlite; }

  std::unique_ptr<DbRows> query(std::string_view sql, std::span<const DbParam> params,
                                const CancellationToken* cancel) override {
    sqlite3_stmt* stmt = prepare(sql);
    if ((stmt ? sqlite3_bind_parameter_count(stmt) : 0) != static_cast<int>(params.size())) {
      sqlite3_finalize(stmt);
      throw DbError(DbErrorCase::Other, "the statement's parameters do not match the values given");
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int index = static_cast<int>(i) + 1;
      const int rc = params[i] ? sqlite3_bind_text64(stmt, index, params[i]->data(), params[i]->size(),
                                                     SQLITE_TRANSIENT, SQLITE_UTF8)
                               : sqlite3_bind_null(stmt, index);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        throw sqlite_failure(db_);
      }
    }
    return std::make_unique<SqliteRows>(*this, db_, stmt, cancel);
  }
  std::unique_ptr<DbRows> query_text(std::string_view sql, const CancellationToken* cancel) override {
    return query(sql, {}, cancel);
  }

  void execute_within(std::string_view sql, DbDeadline) override { execute_statement(*this, sql); }

  DbTransactionState transaction_state() const override {
    return sqlite3_get_autocommit(db_) ? DbTransactionState::Idle : DbTransactionState::InTransaction;
  }
  bool autocommit() const override { return true; }
  bool is_broken() const override { return false; }
  bool session_intact() const override { return true; }
  SqlDialect sql_dialect() const override { return SqlDialect::sqlite(); }

  void cancel() override {
    // Interrupts what runs now; a no-op while nothing runs.
    std::lock_guard lock(mutex_);
    sqlite3_interrupt(db_);
  }
  bool settle_cancels(DbDeadline) override { return true; }

 private:
  // One statement; a tail with anything but blanks and comments is refused.
  sqlite3_stmt* prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK) {
      throw sqlite_failure(db_);
    }
    const int rest = static_cast<int>(sql.data() + sql.size() - tail);
    sqlite3_stmt* second = nullptr;
    if (rest > 0) {
      if (sqlite3_prepare_v2(db_, tail, rest, &second, nullptr) != SQLITE_OK || second != nullptr) {
        sqlite3_finalize(second);
        sqlite3_finalize(stmt);
        throw DbError(DbErrorCase::Other, "the text holds more than one statement");
      }
    }
    // Null for a text of blanks and comments only: nothing to run.
    return stmt;
  }

  std::mutex mutex_;
  sqlite3* db_;
};

SqliteRows::SqliteRows(SqliteConnection& connection, sqlite3* db, sqlite3_stmt* stmt, const CancellationToken* cancel)
    : db_(db), stmt_(stmt), changes_before_(sqlite3_total_changes64(db)), done_(stmt == nullptr) {
  const int count = stmt ? sqlite3_column_count(stmt) : 0;
  for (int i = 0; i < count; ++i) {
    DbResultColumn column;
    column.name = sqlite3_column_name(stmt, i);
    if (const char* declared = sqlite3_column_decltype(stmt, i)) column.declared_type = declared;
    columns_.push_back(std::move(column));
  }
  if (cancel) {
    registration_ = cancel->on_cancel([&connection] { connection.cancel(); });
    // An interrupt that comes before the first step is lost (SQLite clears
    // it while nothing runs); the token is also looked at as the statement
    // works, so a cancel at any moment stops it.
    sqlite3_progress_handler(
        db, kProgressOps,
        [](void* token) { return static_cast<const CancellationToken*>(token)->is_cancelled() ? 1 : 0; },
        const_cast<CancellationToken*>(cancel));
    watching_ = true;
  }
}

bool SqliteRows::next() {
  has_row_ = false;
  typed_column_ = SIZE_MAX;
  if (done_) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    has_row_ = true;
    return true;
  }
  done_ = true;
  if (rc != SQLITE_DONE) {
    DbError failure = sqlite_failure(db_);
    sqlite3_reset(stmt_);
    throw failure;
  }
  // changes() keeps the count of the last writing statement; it is this
  // statement's only when this statement changed something.
  if (sqlite3_total_changes64(db_) != changes_before_) affected_ = static_cast<std::uint64_t>(sqlite3_changes64(db_));
  return false;
}

// The path exactly as written. SQLite gives some names a meaning of their
// own (a "file:" URI, ":memory:"); a relative path made explicitly relative
// is always just a file name.
std::string literal_path(const std::string& path) {
  if (!path.empty() && path.front() != '/') return "./" + path;
  return path;
}

class SqliteConnector final : public DbConnector {
 public:
  explicit SqliteConnector(DbConnectSettings settings) : settings_(std::move(settings)) {}

  std::shared_ptr<DbDriverConnection> connect(DbDeadline, const CancellationToken*) override {
    if (settings_.database.find('\0') != std::string::npos) {
      throw DbError(DbErrorCase::Configuration, "a setting holds U+0000");
    }
    load_sqlite_library();
    const int flags = (settings_.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_EXRESCODE;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(literal_path(settings_.database).c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      DbError failure = db ? sqlite_failure(db)
                           : DbError(DbServerError{sqlite3_errstr(rc), std::to_string(rc), std::nullopt, std::nullopt});
      sqlite3_close_v2(db);
      throw failure;
    }
    auto connection = std::make_shared<SqliteConnection>(db);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (!settings_.read_only) execute_statement(*connection, "PRAGMA journal_mode = WAL");
    execute_statement(*connection, "PRAGMA foreign_keys = ON");
    if (!settings_.read_only) execute_statement(*connection, "PRAGMA synchronous = NORMAL");
    execute_statement(*connection, "PRAGMA cache_size = -16000");
    return connection;
  }

  void wipe_secrets() override {}

 private:
  DbConnectSettings settings_;
};

}  // namespace

std::unique_ptr<DbConnector> make_sqlite_connector(DbConnectSettings settings) {
  return std::make_unique<SqliteConnector>(std::move(settings));
}

}  // namespace qv
