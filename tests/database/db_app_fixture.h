// The whole application on the fake host with database profiles of the
// test servers (or of SQLite files) connected through the commands; every
// window's connections are closed when the test ends.
#pragma once

#include <filesystem>
#include <string>

#include "app_fixture.h"
#include "database/manager.h"
#include "db_test_env.h"
#include "state/app_state.h"
#include "support/temp_dir.h"

namespace qv::test {

inline constexpr DbEngine kAllDbEngines[] = {DbEngine::Postgres, DbEngine::Mysql, DbEngine::Sqlite};

inline const char* db_engine_name(DbEngine engine) {
  return engine == DbEngine::Postgres ? "postgres" : engine == DbEngine::Mysql ? "mysql" : "sqlite";
}

class DbAppFixture : public AppFixture {
 protected:
  void TearDown() override {
    if (app_ && app_->state) {
      for (const char* window : {"main", "workspace-1"}) disconnect_window_databases(manager(), window);
    }
    AppFixture::TearDown();
  }

  DatabaseManager& manager() { return *app_->state->get<DatabaseManager>(); }
  PerformanceRecorder& performance() { return *app_->state->get<PerformanceRecorder>(); }

  // A new profile of the engine's test server (SQLite: the file `file` in
  // the test's folder), with `changes` applied to its input.
  std::string create_db_profile(DbEngine engine, const Json& changes = Json::object(),
                                const std::string& file = "statements.db") {
    Json input{{"name", "db"}, {"kind", "database"}, {"dbTlsMode", "disable"}, {"dbEngine", db_engine_name(engine)}};
    if (engine == DbEngine::Sqlite) {
      const auto path = dir_ / file;
      if (!std::filesystem::exists(path)) write_file(path, "");
      input["database"] = path.string();
    } else {
      const ServerLogin login = server_login(engine);
      input["host"] = login.host;
      input["port"] = login.port;
      input["username"] = login.user;
      input["password"] = login.password;
      input["database"] = login.database;
    }
    for (auto it = changes.begin(); it != changes.end(); ++it) input[it.key()] = it.value();
    return ok("create_profile", Json{{"input", input}})["id"].get<std::string>();
  }

  // A connected profile, as create_db_profile makes it.
  std::string connect(DbEngine engine, const Json& changes = Json::object(),
                      const std::string& file = "statements.db") {
    const std::string id = create_db_profile(engine, changes, file);
    EXPECT_TRUE(ok("db_connect", Json{{"profileId", id}}).is_object());
    return id;
  }
};

}  // namespace qv::test
