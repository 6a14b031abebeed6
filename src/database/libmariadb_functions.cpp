// The MariaDB Connector/C functions this program calls, forwarded to the
// library opened on first use.
#include <mysql.h>

#include "database/client_libraries.h"
#include "platform/lazy_library.h"

#define QV_LIBMARIADB_FUNCTIONS(X)                                                                           \
  X(my_ulonglong, mysql_affected_rows, (MYSQL * mysql), (mysql))                                             \
  X(void, mysql_close, (MYSQL * sock), (sock))                                                               \
  X(unsigned int, mysql_errno, (MYSQL * mysql), (mysql))                                                     \
  X(const char*, mysql_error, (MYSQL * mysql), (mysql))                                                      \
  X(MYSQL_FIELD*, mysql_fetch_fields, (MYSQL_RES * res), (res))                                              \
  X(unsigned long*, mysql_fetch_lengths, (MYSQL_RES * result), (result))                                     \
  X(MYSQL_ROW, mysql_fetch_row, (MYSQL_RES * result), (result))                                              \
  X(unsigned int, mysql_field_count, (MYSQL * mysql), (mysql))                                               \
  X(void, mysql_free_result, (MYSQL_RES * result), (result))                                                 \
  X(my_socket, mysql_get_socket, (MYSQL * mysql), (mysql))                                                   \
  X(const char*, mysql_get_ssl_cipher, (MYSQL * mysql), (mysql))                                            \
  X(unsigned int, mysql_get_timeout_value_ms, (const MYSQL* mysql), (mysql))                                 \
  X(MYSQL*, mysql_init, (MYSQL * mysql), (mysql))                                                            \
  X(unsigned int, mysql_num_fields, (MYSQL_RES * res), (res))                                                \
  X(int, mysql_options, (MYSQL * mysql, enum mysql_option option, const void* arg), (mysql, option, arg))    \
  X(int, mysql_real_connect_cont, (MYSQL * *ret, MYSQL * mysql, int status), (ret, mysql, status))           \
  X(int, mysql_real_connect_start,                                                                           \
    (MYSQL * *ret, MYSQL * mysql, const char* host, const char* user, const char* passwd, const char* db,    \
     unsigned int port, const char* unix_socket, unsigned long clientflag),                                  \
    (ret, mysql, host, user, passwd, db, port, unix_socket, clientflag))                                     \
  X(int, mysql_real_query, (MYSQL * mysql, const char* q, unsigned long length), (mysql, q, length))         \
  X(int, mysql_real_query_cont, (int* ret, MYSQL* mysql, int status), (ret, mysql, status))                  \
  X(int, mysql_real_query_start, (int* ret, MYSQL* mysql, const char* q, unsigned long length),              \
    (ret, mysql, q, length))                                                                                 \
  X(int, mysql_reset_connection_cont, (int* ret, MYSQL* mysql, int status), (ret, mysql, status))          \
  X(int, mysql_reset_connection_start, (int* ret, MYSQL* mysql), (ret, mysql))                              \
  X(const char*, mysql_sqlstate, (MYSQL * mysql), (mysql))                                                   \
  X(int, mysql_ssl_set,                                                                                      \
    (MYSQL * mysql, const char* key, const char* cert, const char* ca, const char* capath, const char* cipher), \
    (mysql, key, cert, ca, capath, cipher))                                                                  \
  X(unsigned long long, mysql_stmt_affected_rows, (MYSQL_STMT * stmt), (stmt))                               \
  X(my_bool, mysql_stmt_bind_param, (MYSQL_STMT * stmt, MYSQL_BIND* bnd), (stmt, bnd))                       \
  X(my_bool, mysql_stmt_bind_result, (MYSQL_STMT * stmt, MYSQL_BIND* bnd), (stmt, bnd))                      \
  X(my_bool, mysql_stmt_close, (MYSQL_STMT * stmt), (stmt))                                                  \
  X(unsigned int, mysql_stmt_errno, (MYSQL_STMT * stmt), (stmt))                                             \
  X(const char*, mysql_stmt_error, (MYSQL_STMT * stmt), (stmt))                                              \
  X(int, mysql_stmt_execute, (MYSQL_STMT * stmt), (stmt))                                                    \
  X(int, mysql_stmt_fetch, (MYSQL_STMT * stmt), (stmt))                                                      \
  X(int, mysql_stmt_fetch_column,                                                                           \
    (MYSQL_STMT * stmt, MYSQL_BIND* bind_arg, unsigned int column, unsigned long offset),                    \
    (stmt, bind_arg, column, offset))                                                                        \
  X(MYSQL_STMT*, mysql_stmt_init, (MYSQL * mysql), (mysql))                                                  \
  X(unsigned long, mysql_stmt_param_count, (MYSQL_STMT * stmt), (stmt))                                      \
  X(int, mysql_stmt_prepare, (MYSQL_STMT * stmt, const char* query, unsigned long length), (stmt, query, length)) \
  X(MYSQL_RES*, mysql_stmt_result_metadata, (MYSQL_STMT * stmt), (stmt))                                     \
  X(const char*, mysql_stmt_sqlstate, (MYSQL_STMT * stmt), (stmt))                                           \
  X(int, mysql_store_result_cont, (MYSQL_RES * *ret, MYSQL * mysql, int status), (ret, mysql, status))       \
  X(int, mysql_store_result_start, (MYSQL_RES * *ret, MYSQL * mysql), (ret, mysql))                          \
  X(unsigned long, mysql_thread_id, (MYSQL * mysql), (mysql))                                                \
  X(MYSQL_RES*, mysql_use_result, (MYSQL * mysql), (mysql))

QV_LAZY_LIBRARY(libmariadb, "libmariadb.so.3", QV_LIBMARIADB_FUNCTIONS)

extern "C" {
#define QV_LIBMARIADB_FORWARD(...) QV_LAZY_FORWARD(libmariadb, __VA_ARGS__)
QV_LIBMARIADB_FUNCTIONS(QV_LIBMARIADB_FORWARD)
}

namespace qv {

void load_mysql_client_library() { load_engine_library(libmariadb); }

}  // namespace qv
