// The database servers of scripts/test-services as the tests reach them, and
// SQLite files in temporary folders.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "database/driver.h"
#include "support/services.h"

namespace qv::test {

struct ServerLogin {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string database;
};

// The plain or the TLS server of the engine (PostgreSQL or MySQL), from the
// QV_TEST_PG_* and QV_TEST_MARIADB_* variables.
ServerLogin server_login(DbEngine engine, bool tls = false);
// The variable that names the engine's server, for QV_REQUIRE_SERVICE.
const char* server_variable(DbEngine engine);

DbConnectSettings server_settings(DbEngine engine, bool tls = false, DbTlsMode mode = DbTlsMode::Disable,
                                  std::optional<std::string> ca_file = std::nullopt);
DbConnectSettings sqlite_settings(const std::string& path, bool read_only = false);

// One connection opened with the settings (five seconds to open).
std::shared_ptr<DbDriverConnection> open_connection(const DbConnectSettings& settings);

// Runs statements on a fresh connection of the plain server, for fixtures.
void run_admin(DbEngine engine, const std::string& sql);

}  // namespace qv::test

// Skips the test (fails it under CI) when the engine's server is missing.
#define QV_REQUIRE_ENGINE(engine)                                                        \
  do {                                                                                   \
    if ((engine) != ::qv::DbEngine::Sqlite) QV_REQUIRE_SERVICE(::qv::test::server_variable(engine)); \
  } while (0)
