// The SQLite functions this program calls, forwarded to the library opened on
// first use.
#include <sqlite3.h>

#include "database/client_libraries.h"
#include "platform/lazy_library.h"

#define QV_LIBSQLITE3_FUNCTIONS(X)                                                                          \
  X(int, sqlite3_bind_null, (sqlite3_stmt * stmt, int index), (stmt, index))                                \
  X(int, sqlite3_bind_parameter_count, (sqlite3_stmt * stmt), (stmt))                                       \
  X(int, sqlite3_bind_text64,                                                                               \
    (sqlite3_stmt * stmt, int index, const char* text, sqlite3_uint64 length, void (*destructor)(void*),    \
     unsigned char encoding),                                                                               \
    (stmt, index, text, length, destructor, encoding))                                                      \
  X(int, sqlite3_busy_timeout, (sqlite3 * db, int ms), (db, ms))                                            \
  X(sqlite3_int64, sqlite3_changes64, (sqlite3 * db), (db))                                                 \
  X(int, sqlite3_close_v2, (sqlite3 * db), (db))                                                            \
  X(const void*, sqlite3_column_blob, (sqlite3_stmt * stmt, int column), (stmt, column))                   \
  X(int, sqlite3_column_bytes, (sqlite3_stmt * stmt, int column), (stmt, column))                           \
  X(int, sqlite3_column_count, (sqlite3_stmt * stmt), (stmt))                                               \
  X(const char*, sqlite3_column_decltype, (sqlite3_stmt * stmt, int column), (stmt, column))                \
  X(double, sqlite3_column_double, (sqlite3_stmt * stmt, int column), (stmt, column))                       \
  X(sqlite3_int64, sqlite3_column_int64, (sqlite3_stmt * stmt, int column), (stmt, column))                 \
  X(const char*, sqlite3_column_name, (sqlite3_stmt * stmt, int column), (stmt, column))                    \
  X(const unsigned char*, sqlite3_column_text, (sqlite3_stmt * stmt, int column), (stmt, column))           \
  X(int, sqlite3_column_type, (sqlite3_stmt * stmt, int column), (stmt, column))                            \
  X(const char*, sqlite3_errmsg, (sqlite3 * db), (db))                                                      \
  X(const char*, sqlite3_errstr, (int code), (code))                                                        \
  X(int, sqlite3_extended_errcode, (sqlite3 * db), (db))                                                    \
  X(int, sqlite3_finalize, (sqlite3_stmt * stmt), (stmt))                                                   \
  X(int, sqlite3_get_autocommit, (sqlite3 * db), (db))                                                      \
  X(void, sqlite3_interrupt, (sqlite3 * db), (db))                                                          \
  X(int, sqlite3_open_v2, (const char* filename, sqlite3** db, int flags, const char* vfs),                 \
    (filename, db, flags, vfs))                                                                             \
  X(int, sqlite3_prepare_v2,                                                                                \
    (sqlite3 * db, const char* sql, int bytes, sqlite3_stmt** stmt, const char** tail),                     \
    (db, sql, bytes, stmt, tail))                                                                           \
  X(void, sqlite3_progress_handler, (sqlite3 * db, int steps, int (*handler)(void*), void* data),           \
    (db, steps, handler, data))                                                                             \
  X(int, sqlite3_reset, (sqlite3_stmt * stmt), (stmt))                                                      \
  X(int, sqlite3_step, (sqlite3_stmt * stmt), (stmt))                                                       \
  X(sqlite3_int64, sqlite3_total_changes64, (sqlite3 * db), (db))

QV_LAZY_LIBRARY(libsqlite3, "libsqlite3.so.0", QV_LIBSQLITE3_FUNCTIONS)

extern "C" {
#define QV_LIBSQLITE3_FORWARD(...) QV_LAZY_FORWARD(libsqlite3, __VA_ARGS__)
QV_LIBSQLITE3_FUNCTIONS(QV_LIBSQLITE3_FORWARD)
}

namespace qv {

void load_sqlite_library() { load_engine_library(libsqlite3); }

}  // namespace qv
