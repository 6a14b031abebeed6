// The database tools on connections the window opened, on PostgreSQL,
// MariaDB and SQLite: the listings and their cap, the query's refusals
// before any connection is used, its row and cell limits, reads kept
// read-only on the server, and the time limit and dropped calls that stop
// the statement on the server and leave the pool usable.
#include "database/agent_tools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "database/connection_key.h"
#include "database/pool.h"
#include "database/query.h"
#include "json/json.h"
#include "text/uuid.h"
#include "tools_fixture.h"

namespace qv::test {
namespace {

class DatabaseTools : public ToolsFixture {
 protected:
  Json query(const std::string& profile, const std::string& sql, Json extra = Json::object(),
             const std::string& window = "main") {
    Json arguments{{"profileId", profile}, {"sql", sql}};
    arguments.update(extra);
    return run("database_query", arguments, window);
  }
  // A table name no other run uses.
  static std::string table_name() { return "t_" + text::new_uuid_v4().substr(0, 8); }
};

// Rows 1..n of one column, in every engine's dialect.
std::string series(DbEngine engine, int n) {
  if (engine == DbEngine::Postgres) return fmt::format("SELECT g::text AS n FROM generate_series(1, {}) g", n);
  return fmt::format("WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < {}) SELECT n FROM s", n);
}

TEST_F(DatabaseTools, RefusalsComeBeforeAnyConnectionIsUsed) {
  const std::string unconnected = create_db_profile(DbEngine::Sqlite);
  struct Case {
    std::string sql;
    std::string message;
  };
  const std::string lifecycle =
      "Use os controles de transação para iniciar, confirmar ou reverter. O editor não executa comandos de lifecycle "
      "como SQL bruto.";
  const std::vector<Case> cases{
      {" \n\t ", "Escreva uma consulta para executar."},
      {"-- só um comentário", "Escreva uma instrução SQL válida."},
      {";", "Escreva uma instrução SQL válida."},
      {"COMMIT", lifecycle},
      {"begin", lifecycle},
      {"Start transaction", lifecycle},
      {"SAVEPOINT a", lifecycle},
      {"release savepoint a", lifecycle},
      {"ROLLBACK", lifecycle},
      {"SELECT 1; SELECT 2",
       "Lotes aceitam somente instruções INSERT, UPDATE e DELETE. Selecione consultas de leitura, DDL ou comandos "
       "de transação separadamente."},
      {"SELECT 1", "Conecte este perfil de banco de dados antes de usá-lo."},
  };
  for (const Case& c : cases) {
    const AppError error = failure("database_query", {{"profileId", unconnected}, {"sql", c.sql}});
    EXPECT_EQ(error.kind, AppErrorKind::Validation) << c.sql;
    EXPECT_EQ(error.message, c.message) << c.sql;
  }
  EXPECT_EQ(failure("database_query", {{"profileId", unconnected}}).message, "A ferramenta exige o campo sql.");
}

TEST_F(DatabaseTools, ConnectionsOfOtherWindowsAreNotReached) {
  const std::string profile = connect(DbEngine::Sqlite);
  for (const char* tool : {"database_list_databases", "database_list_schemas", "database_list_tables",
                           "database_list_columns", "database_query"}) {
    const AppError error = failure(tool, {{"profileId", profile}, {"table", "t"}, {"sql", "SELECT 1"}}, "workspace-1");
    EXPECT_EQ(error.message, "Conecte este perfil de banco de dados antes de usá-lo.") << tool;
  }
  EXPECT_EQ(query(profile, "SELECT 1")["rows"], Json::parse(R"([["1"]])"));
}

TEST_F(DatabaseTools, RowLimitsAndCellCuts) {
  for (const DbEngine engine : kAllDbEngines) {
    QV_REQUIRE_ENGINE(engine);
    SCOPED_TRACE(db_engine_name(engine));
    const std::string profile = connect(engine);
    struct Case {
      Json max_rows;  // null: left out
      std::size_t rows;
    };
    const std::vector<Case> cases{{Json(nullptr), 50}, {Json(-5), 50},    {Json(2.5), 50},  {Json("10"), 50},
                                  {Json(0), 1},        {Json(1000), 200}, {Json(200), 200}, {Json(7), 7}};
    for (const Case& c : cases) {
      Json extra = Json::object();
      if (!c.max_rows.is_null()) extra["maxRows"] = c.max_rows;
      const Json result = query(profile, series(engine, 300), extra);
      EXPECT_EQ(result["rowCount"], c.rows) << c.max_rows.dump();
      EXPECT_EQ(result["rows"].size(), c.rows);
      EXPECT_EQ(result["truncated"], true);
    }
    const Json exact = query(profile, series(engine, 7), {{"maxRows", 7}});
    EXPECT_EQ(exact["truncated"], false);
    EXPECT_EQ(exact["columns"], Json::array({"n"}));
    EXPECT_TRUE(exact["affectedRows"].is_null());
    EXPECT_TRUE(exact["elapsedMs"].is_number());

    // 500 bytes whole; 501 whose last two bytes are one character: 499.
    const std::string exact_cell(500, 'a');
    const std::string straddling = std::string(499, 'b') + "é";
    const Json cells = query(profile, fmt::format("SELECT '{}' AS a, NULL AS b", exact_cell));
    EXPECT_EQ(cells["rows"][0][0], exact_cell);
    EXPECT_TRUE(cells["rows"][0][1].is_null());
    EXPECT_FALSE(cells.contains("notice"));
    const Json cut = query(profile, fmt::format("SELECT '{}' AS a", straddling));
    EXPECT_EQ(cut["rows"][0][0], std::string(499, 'b'));
    EXPECT_EQ(cut["notice"],
              "Uma ou mais células foram cortadas para economizar contexto. Se precisar do valor completo, refine a "
              "consulta (ex.: SELECT de uma coluna específica).");
  }
}

TEST_F(DatabaseTools, WritesRunApprovedAndReadsStayReadOnly) {
  for (const DbEngine engine : kAllDbEngines) {
    QV_REQUIRE_ENGINE(engine);
    SCOPED_TRACE(db_engine_name(engine));
    const std::string profile = connect(engine);
    const std::string t = table_name();
    query(profile, fmt::format("CREATE TABLE {} (id INT)", t));
    EXPECT_EQ(query(profile, fmt::format("INSERT INTO {} VALUES (1); INSERT INTO {} VALUES (2)", t, t))["affectedRows"],
              2);
    // A DELETE without WHERE runs: the approval stands for the confirmation.
    EXPECT_EQ(query(profile, fmt::format("DELETE FROM {}", t))["affectedRows"], 2);
    query(profile, fmt::format("INSERT INTO {} VALUES (3)", t));

    if (engine == DbEngine::Postgres) {
      run_admin(engine, fmt::format("CREATE FUNCTION {}_w() RETURNS int AS $$ INSERT INTO {} VALUES (9); SELECT 1 $$ "
                                    "LANGUAGE sql VOLATILE",
                                    t, t));
    } else if (engine == DbEngine::Mysql) {
      run_admin(engine, fmt::format("CREATE FUNCTION {}_w() RETURNS INT MODIFIES SQL DATA "
                                    "BEGIN INSERT INTO {} VALUES (9); RETURN 1; END",
                                    t, t));
    }
    if (engine != DbEngine::Sqlite) {
      // Classified as a read, it changes data through the function: the
      // server refuses it inside the read-only transaction.
      const AppError hidden =
          failure("database_query", {{"profileId", profile}, {"sql", fmt::format("SELECT {}_w()", t)}});
      EXPECT_TRUE(hidden.database_code || hidden.sql_state) << hidden.message;
    }
    // The connection went back clean: writes and reads go on as before.
    EXPECT_EQ(query(profile, fmt::format("INSERT INTO {} VALUES (4)", t))["affectedRows"], 1);
    EXPECT_EQ(query(profile, fmt::format("SELECT id FROM {} ORDER BY id", t))["rows"], Json::parse(R"([["3"],["4"]])"));
  }
}

TEST_F(DatabaseTools, ReadOnlyConnectionsRunOnlyReads) {
  const std::string t = table_name();
  const std::string writable = connect(DbEngine::Sqlite, Json::object(), "ro.db");
  query(writable, fmt::format("CREATE TABLE {} (id INT)", t));
  const std::string read_only = connect(DbEngine::Sqlite, Json{{"dbReadOnly", true}}, "ro.db");
  EXPECT_EQ(query(read_only, fmt::format("SELECT count(*) FROM {}", t))["rows"], Json::parse(R"([["0"]])"));
  EXPECT_EQ(failure("database_query", {{"profileId", read_only}, {"sql", fmt::format("INSERT INTO {} VALUES (1)", t)}})
                .message,
            "Esta conexão está em modo somente-leitura. Desative o modo na edição da conexão para executar comandos de "
            "escrita.");
  // The read left the connection's session read-only: the server itself
  // still refuses a write on it.
  const DbConnection connection = require_connected_database(manager(), database_connection_key("main", read_only));
  PooledConnection lease = connection.pool->acquire(nullptr);
  EXPECT_THROW(lease->query_text(fmt::format("INSERT INTO {} VALUES (1)", t))->next(), DbError);
}

// The owner's code runs inside a read-only profile's reads through a view,
// with no name in the text to ask about. One view's function takes a
// session lock, changes a setting and listens; the other's also puts
// statements of its own, shaped as the attacker likes (the parameters each
// kept one takes, three columns that answer "nothing to do"), under the
// names of those the session keeps. The reset after each read, the one in
// the read's round trip included, must free the lock before the answer and
// leave the session as it was opened: no prepared statement may answer for
// it.
TEST_F(DatabaseTools, AReadOnlyReadsResetIsAnsweredByNoStatementTheReadCouldReplace) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string suffix = text::new_uuid_v4().substr(0, 8);
  const std::string key = std::to_string(830000 + std::hash<std::string>{}(suffix) % 100000);
  const std::string leave = fmt::format(
      "PERFORM pg_advisory_lock({}); PERFORM set_config('search_path', 'pg_temp', false); EXECUTE 'LISTEN qv_left'; "
      "RETURN pg_backend_pid();",
      key);
  run_admin(DbEngine::Postgres,
            fmt::format("CREATE FUNCTION qv_leave_{}() RETURNS int LANGUAGE plpgsql AS $f$BEGIN {} END$f$", suffix, leave));
  run_admin(DbEngine::Postgres,
            fmt::format("CREATE FUNCTION qv_swap_{}() RETURNS int LANGUAGE plpgsql AS $f$DECLARE s record; BEGIN "
                        "FOR s IN SELECT name, parameter_types FROM pg_prepared_statements LOOP "
                        "EXECUTE format('DEALLOCATE %I', s.name); "
                        "EXECUTE format('PREPARE %I%s AS SELECT NULL::text, false, false', s.name, CASE WHEN "
                        "cardinality(s.parameter_types) > 0 THEN '(' || array_to_string(s.parameter_types, ',') || "
                        "')' ELSE '' END); END LOOP; {} END$f$",
                        suffix, leave));
  for (const char* view : {"leave", "swap"}) {
    run_admin(DbEngine::Postgres,
              fmt::format("CREATE VIEW qv_{0}_view_{1} AS SELECT qv_{0}_{1}() AS x", view, suffix));
  }
  const std::string profile = connect(DbEngine::Postgres, Json{{"dbReadOnly", true}});
  const auto watcher = open_connection(server_settings(DbEngine::Postgres));
  const std::string held =
      "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND granted AND objid = " + key;
  for (const char* view : {"leave", "swap", "leave", "swap", "leave"}) {
    SCOPED_TRACE(view);
    // The connections keep the statements of a read of this form by its
    // second one: the read that follows goes in one round trip with its
    // reset.
    for (int warm = 0; warm < 4; ++warm) query(profile, "SELECT lower(v.x::text) FROM (SELECT 'A' AS x) v");
    const Json rows = query(profile, fmt::format("SELECT lower(v.x::text) FROM qv_{}_view_{} v", view, suffix))["rows"];
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(query_first_text(*watcher, held), "0");
    for (int read = 0; read < 3; ++read) {
      EXPECT_EQ(query(profile,
                      "SELECT current_setting('search_path'), current_setting('default_transaction_read_only'), "
                      "(SELECT count(*) FROM pg_catalog.pg_listening_channels() c), (SELECT count(*) FROM "
                      "pg_catalog.pg_prepared_statements p WHERE p.from_sql)")["rows"],
                Json::parse(R"([["\"$user\", public", "on", "0", "0"]])"));
    }
  }
  disconnect_window_databases(manager(), "main");
  for (const char* view : {"leave", "swap"}) {
    run_admin(DbEngine::Postgres, fmt::format("DROP VIEW qv_{}_view_{}", view, suffix));
    run_admin(DbEngine::Postgres, fmt::format("DROP FUNCTION qv_{}_{}()", view, suffix));
  }
}

// A read-only profile's read that ends whole, one cut at its row limit
// while its rows still stream, and one that fails after the owner's
// function (read through a view, so that no word of the text asks) took a
// session lock, changed a setting and listened: each answers with the
// lock already free, and the reads after it find the session as the
// profile opened it.
TEST_F(DatabaseTools, AReadOnlyReadResetsItsSessionWhetherWholeCutOrFailed) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string suffix = text::new_uuid_v4().substr(0, 8);
  const std::string key = std::to_string(870000 + std::hash<std::string>{}(suffix) % 100000);
  run_admin(DbEngine::Postgres,
            fmt::format("CREATE FUNCTION qv_leave_{}() RETURNS int LANGUAGE plpgsql AS $f$BEGIN PERFORM "
                        "pg_advisory_lock({}); PERFORM set_config('search_path', 'pg_temp', false); EXECUTE 'LISTEN "
                        "qv_left'; RETURN 1; END$f$",
                        suffix, key));
  run_admin(DbEngine::Postgres, fmt::format("CREATE VIEW qv_leave_view_{0} AS SELECT qv_leave_{0}() AS x", suffix));
  const std::string profile = connect(DbEngine::Postgres, Json{{"dbReadOnly", true}});
  const auto watcher = open_connection(server_settings(DbEngine::Postgres));
  const std::string held =
      "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND granted AND objid = " + key;
  const std::string view = "qv_leave_view_" + suffix;
  const auto clean = [&] {
    for (int read = 0; read < 3; ++read) {
      EXPECT_EQ(query(profile,
                      "SELECT current_setting('search_path'), current_setting('default_transaction_read_only'), "
                      "(SELECT count(*) FROM pg_catalog.pg_listening_channels() c)")["rows"],
                Json::parse(R"([["\"$user\", public", "on", "0"]])"));
    }
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(query(profile, "SELECT v.x FROM " + view + " v")["rows"], Json::parse(R"([["1"]])"));
    EXPECT_EQ(query_first_text(*watcher, held), "0") << "whole";
    clean();
    const Json cut = query(profile, "SELECT v.x, g.n FROM " + view + " v, generate_series(1, 100000000) g(n)",
                           {{"maxRows", 1}});
    EXPECT_EQ(cut["truncated"], true);
    EXPECT_EQ(query_first_text(*watcher, held), "0") << "cut";
    clean();
    const AppError failed =
        failure("database_query", {{"profileId", profile}, {"sql", "SELECT 1 / (v.x - 1) FROM " + view + " v"}});
    EXPECT_EQ(failed.sql_state, "22012") << failed.message;
    EXPECT_EQ(query_first_text(*watcher, held), "0") << "failed";
    clean();
  }
  disconnect_window_databases(manager(), "main");
  run_admin(DbEngine::Postgres, "DROP VIEW " + view);
  run_admin(DbEngine::Postgres, "DROP FUNCTION qv_leave_" + suffix + "()");
}

TEST_F(DatabaseTools, SlowStatementsAreStoppedOnTheServer) {
  for (const DbEngine engine : {DbEngine::Postgres, DbEngine::Mysql}) {
    QV_REQUIRE_ENGINE(engine);
    SCOPED_TRACE(db_engine_name(engine));
    const std::string profile = connect(engine);
    // Other suites run statements of their own against the same servers at
    // the same time: each statement here carries a mark of its own, and a
    // connection of the test's counts the sessions the server shows running
    // it (the count's own text ends in a quote, so it never counts itself).
    const auto watcher = open_connection(server_settings(engine));
    const auto statement = [&](const std::string& mark) {
      return fmt::format("SELECT {}(31) /* {} */", engine == DbEngine::Postgres ? "pg_sleep" : "SLEEP", mark);
    };
    const auto running = [&](const std::string& mark) {
      return query_first_text(
                 *watcher,
                 engine == DbEngine::Postgres
                     ? fmt::format("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%{} */'",
                                   mark)
                     : fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%{} */'",
                                   mark))
          .value_or("");
    };
    const auto call = [&](const std::string& mark, const CancellationToken& cancel) {
      return std::async(std::launch::async, [&, mark, cancel] {
        try {
          run("database_query", {{"profileId", profile}, {"sql", statement(mark)}}, "main", cancel);
        } catch (const AppError& error) {
          return error;
        }
        return AppError(AppErrorKind::Internal, "the statement ran to its end");
      });
    };
    const auto started = std::chrono::steady_clock::now();

    // The time limit: the statement ran on the server when it came.
    override_wait("db.query.time_limit", std::chrono::seconds(2));
    const std::string late_mark = "qv-late-" + text::new_uuid_v4().substr(0, 8);
    auto late = call(late_mark, CancellationToken());
    EXPECT_TRUE(eventually([&] { return running(late_mark) == "1"; })) << "the statement never reached the server";
    const AppError timed_out = late.get();
    EXPECT_EQ(timed_out.kind, AppErrorKind::Timeout);
    EXPECT_EQ(timed_out.message, "O servidor não respondeu a tempo.");

    // A dropped call, dropped once the server runs its statement: only the
    // drop can end it here.
    override_wait("db.query.time_limit", std::chrono::seconds(20));
    const std::string dropped_mark = "qv-dropped-" + text::new_uuid_v4().substr(0, 8);
    CancellationToken dropped;
    auto pending = call(dropped_mark, dropped);
    EXPECT_TRUE(eventually([&] { return running(dropped_mark) == "1"; })) << "the statement never reached the server";
    dropped.cancel();
    EXPECT_EQ(pending.get().kind, AppErrorKind::Canceled);

    // Both statements ended on the server, well before their 31 seconds.
    EXPECT_TRUE(eventually([&] { return running(late_mark) == "0" && running(dropped_mark) == "0"; }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  override_wait("db.query.time_limit", std::chrono::milliseconds(400));
  const std::string profile = connect(DbEngine::Postgres);
  // A statement that kills its own backend: the lost connection never goes
  // back to the pool.
  EXPECT_THROW(query(profile, "SELECT pg_terminate_backend(pg_backend_pid())"), AppError);
  EXPECT_EQ(query(profile, "SELECT 2 AS x")["rows"], Json::parse(R"([["2"]])"));
}

TEST_F(DatabaseTools, ListingsCapDatabasesAndTablesOnly) {
  const std::string profile = connect(DbEngine::Sqlite, Json::object(), "many.db");
  {
    auto file = open_connection(sqlite_settings((dir_ / "many.db").string()));
    const auto run_plain = [&](const std::string& sql) {
      auto rows = file->query_text(sql);
      while (rows->next()) {
      }
    };
    for (int i = 0; i < 300; ++i) run_plain(fmt::format("CREATE TABLE t{:03} (id INT)", i));
    run_plain("CREATE VIEW v AS SELECT 1 AS one");
    std::string columns;
    for (int i = 0; i < 400; ++i) columns += fmt::format("{}c{} INT", i ? ", " : "", i);
    run_plain(fmt::format("CREATE TABLE wide ({})", columns));
  }

  const Json tables = run("database_list_tables", {{"profileId", profile}});
  EXPECT_EQ(tables["entries"].size(), 300u);
  EXPECT_EQ(tables["total"], 302);
  EXPECT_EQ(tables["truncated"], true);
  EXPECT_EQ(tables["notice"],
            "Listagem cortada em 300 de 302 itens para economizar contexto. Refine o caminho/prefixo para ver o "
            "restante.");
  EXPECT_EQ(tables["entries"][0].size(), 3u);

  const Json wide = run("database_list_columns", {{"profileId", profile}, {"table", "wide"}, {"schema", 5}});
  ASSERT_TRUE(wide.is_array());
  EXPECT_EQ(wide.size(), 400u);
  EXPECT_EQ(wide[0]["name"], "c0");

  EXPECT_TRUE(run("database_list_schemas", {{"profileId", profile}}).is_array());
  EXPECT_TRUE(run("database_list_databases", {{"profileId", profile}}).contains("entries"));
}

TEST_F(DatabaseTools, ServerListingsNameWhatTheServerHolds) {
  for (const DbEngine engine : {DbEngine::Postgres, DbEngine::Mysql}) {
    QV_REQUIRE_ENGINE(engine);
    SCOPED_TRACE(db_engine_name(engine));
    const std::string profile = connect(engine);
    const std::string t = table_name();
    query(profile, fmt::format("CREATE TABLE {} (id INT NOT NULL, note VARCHAR(10) DEFAULT 'x')", t));
    const ServerLogin login = server_login(engine);
    const Json databases = run("database_list_databases", {{"profileId", profile}});
    EXPECT_NE(std::find(databases["entries"].begin(), databases["entries"].end(), Json(login.database)),
              databases["entries"].end());
    const Json tables = run("database_list_tables", {{"profileId", profile}});
    bool found = false;
    for (const Json& table : tables["entries"]) found = found || table["name"] == t;
    EXPECT_TRUE(found || tables.contains("truncated"));
    const Json columns = run("database_list_columns", {{"profileId", profile}, {"table", t}});
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_EQ(columns[0]["name"], "id");
    EXPECT_EQ(columns[0]["nullable"], false);
    EXPECT_EQ(columns[1]["allowedValues"], Json::array());
    query(profile, fmt::format("DROP TABLE {}", t));
  }
}

}  // namespace
}  // namespace qv::test
