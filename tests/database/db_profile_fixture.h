// Command-level database tests: the whole application on the fake host, with
// profiles connected to fresh databases of the test servers (or fresh SQLite
// files), each filled by the test's statements and dropped afterwards, so
// tests running side by side never see each other's objects.
#pragma once

#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "app_fixture.h"
#include "database/manager.h"
#include "db_test_env.h"
#include "json/decode.h"
#include "state/app_state.h"

namespace qv::test {

inline std::string fresh_database_name() {
  static std::atomic<int> counter{0};
  return "qvcat_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

class DbProfileFixture : public AppFixture {
 protected:
  void TearDown() override {
    if (app_ && app_->state) {
      for (const char* window : {"main", "workspace-1"}) disconnect_window_databases(manager(), window);
    }
    for (const auto& [engine, name] : created_) {
      try {
        run_admin(engine, engine == DbEngine::Postgres ? "DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)"
                                                       : "DROP DATABASE IF EXISTS `" + name + "`");
      } catch (const std::exception&) {
      }
    }
    AppFixture::TearDown();
  }

  DatabaseManager& manager() { return *app_->state->get<DatabaseManager>(); }
  PerformanceRecorder& performance() { return *app_->state->get<PerformanceRecorder>(); }

  // A profile on a fresh database of the engine, filled by `statements`, and
  // connected in the main window; `changes` are merged into the profile.
  std::string connected_profile(DbEngine engine, const std::vector<std::string>& statements,
                                const Json& changes = Json::object()) {
    Json input{{"name", "db"}, {"kind", "database"}, {"dbTlsMode", "disable"}, {"dbEngine", json::encode(engine)}};
    if (engine == DbEngine::Sqlite) {
      const auto file = dir_ / (fresh_database_name() + ".db");
      write_file(file, "");
      auto connection = open_connection(sqlite_settings(file.string()));
      for (const std::string& sql : statements) execute_statement(*connection, sql);
      input["database"] = file.string();
    } else {
      const std::string name = fresh_database_name();
      run_admin(engine, "CREATE DATABASE " + name);
      created_.emplace_back(engine, name);
      DbConnectSettings settings = server_settings(engine);
      settings.database = name;
      auto connection = open_connection(settings);
      for (const std::string& sql : statements) execute_statement(*connection, sql);
      const ServerLogin login = server_login(engine);
      input["host"] = login.host;
      input["port"] = login.port;
      input["username"] = login.user;
      input["password"] = login.password;
      input["database"] = name;
    }
    for (auto it = changes.begin(); it != changes.end(); ++it) input[it.key()] = it.value();
    const std::string id = ok("create_profile", Json{{"input", input}})["id"].get<std::string>();
    EXPECT_TRUE(ok("db_connect", Json{{"profileId", id}}).is_object());
    database_ = input["database"].get<std::string>();
    engine_ = engine;
    return id;
  }

  // A connection of its own to the last connected profile's database: the
  // other user who changes rows behind the grid's back.
  std::shared_ptr<DbDriverConnection> other_connection() {
    if (engine_ == DbEngine::Sqlite) return open_connection(sqlite_settings(database_));
    DbConnectSettings settings = server_settings(engine_);
    settings.database = database_;
    return open_connection(settings);
  }

  std::string database_;
  DbEngine engine_ = DbEngine::Postgres;
  std::vector<std::pair<DbEngine, std::string>> created_;
};

}  // namespace qv::test
