#include "database/driver.h"

namespace qv {

void DbDriverConnection::begin() { query_text("BEGIN")->next(); }
void DbDriverConnection::commit() { query_text("COMMIT")->next(); }
void DbDriverConnection::rollback() { query_text("ROLLBACK")->next(); }
void DbDriverConnection::reset_session(DbDeadline /*deadline*/) {
  throw DbError(DbErrorCase::Other, "this engine's sessions are not reset");
}

std::unique_ptr<DbConnector> make_connector(DbConnectSettings settings) {
  switch (settings.engine) {
    case DbEngine::Postgres: return make_postgres_connector(std::move(settings));
    case DbEngine::Mysql: return make_mysql_connector(std::move(settings));
    case DbEngine::Sqlite: return make_sqlite_connector(std::move(settings));
  }
  throw DbError(DbErrorCase::Configuration, "unknown engine");
}

std::optional<std::string> query_first_text(DbDriverConnection& connection, std::string_view sql) {
  std::unique_ptr<DbRows> rows = connection.query(sql, {});
  if (!rows->next() || rows->columns().empty()) return std::nullopt;
  std::optional<std::string> text = rows->get_text(0);
  while (rows->next()) {
  }
  return text;
}

std::uint64_t execute_statement(DbDriverConnection& connection, std::string_view sql,
                                std::span<const DbParam> params) {
  std::unique_ptr<DbRows> rows = connection.query(sql, params);
  while (rows->next()) {
  }
  return rows->affected_rows();
}

}  // namespace qv
