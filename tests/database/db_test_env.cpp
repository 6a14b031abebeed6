#include "db_test_env.h"

#include "runtime/deadline.h"

namespace qv::test {

const char* server_variable(DbEngine engine) {
  return engine == DbEngine::Postgres ? "QV_TEST_PG_PORT" : "QV_TEST_MARIADB_PORT";
}

ServerLogin server_login(DbEngine engine, bool tls) {
  const std::string prefix = engine == DbEngine::Postgres ? "QV_TEST_PG_" : "QV_TEST_MARIADB_";
  const auto env = [&](const std::string& name) { return service_env(prefix + name).value_or(""); };
  ServerLogin login;
  login.host = env("HOST");
  login.port = static_cast<std::uint16_t>(std::stoi(env(tls ? "TLS_PORT" : "PORT")));
  login.user = env("USER");
  login.password = env("PASSWORD");
  login.database = env("DATABASE");
  return login;
}

DbConnectSettings server_settings(DbEngine engine, bool tls, DbTlsMode mode, std::optional<std::string> ca_file) {
  const ServerLogin login = server_login(engine, tls);
  DbConnectSettings settings;
  settings.engine = engine;
  settings.host = login.host;
  settings.port = login.port;
  settings.username = login.user;
  settings.password = SecretString(login.password);
  settings.database = login.database;
  settings.tls_mode = mode;
  settings.ca_file = std::move(ca_file);
  return settings;
}

DbConnectSettings sqlite_settings(const std::string& path, bool read_only) {
  DbConnectSettings settings;
  settings.engine = DbEngine::Sqlite;
  settings.database = path;
  settings.read_only = read_only;
  return settings;
}

std::shared_ptr<DbDriverConnection> open_connection(const DbConnectSettings& settings) {
  return make_connector(settings)->connect(deadline_after(std::chrono::seconds(5)), nullptr);
}

void run_admin(DbEngine engine, const std::string& sql) {
  auto connection = open_connection(server_settings(engine));
  execute_statement(*connection, sql);
}

}  // namespace qv::test
