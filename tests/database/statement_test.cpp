// The statement commands through the dispatcher on the PostgreSQL and
// MariaDB test servers and on SQLite files: guards, cell texts per engine,
// row limits, writes and batches, cancellation and the time limit, session
// state, and the cell values behind handles.
#include <thread>

#include "db_app_fixture.h"
#include "database/cells/cell_text.h"
#include "database/executions.h"
#include "database/manager.h"
#include "database/query.h"
#include "db_test_env.h"
#include "database/cell_values.h"
#include "database/cells/row_decoding.h"
#include "support/temp_dir.h"
#include "performance/performance.h"
#include "runtime/channel.h"
#include "state/app_state.h"
#include "text/digest.h"
#include "text/unicode.h"

namespace qv {
namespace {

const DbConnectionKey kKey{"main", "k"};

using namespace std::chrono_literals;

constexpr DbEngine kEngines[] = {DbEngine::Postgres, DbEngine::Mysql, DbEngine::Sqlite};

constexpr std::string_view kReadOnlyRefusal =
    "Esta conexão está em modo somente-leitura. Desative o modo na edição da conexão para executar comandos de "
    "escrita.";
constexpr std::string_view kDangerousRefusal =
    "Este comando altera ou apaga todas as linhas da tabela (sem WHERE). Confirme a execução na interface.";
constexpr std::string_view kLifecycleRefusal =
    "Use os controles de transação para iniciar, confirmar ou reverter. O editor não executa comandos de lifecycle "
    "como SQL bruto.";


// Rows of a result as {column type, cell text or null, has a handle}.
struct CellCase {
  const char* sql;
  const char* type;
  Json text;
  bool handle;
};

void expect_cells(const Json& result, const std::vector<CellCase>& cases, std::size_t first) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].sql);
    const std::size_t column = first + i;
    ASSERT_LT(column, result["columns"].size());
    EXPECT_EQ(result["columnTypes"][column], cases[i].type);
    EXPECT_EQ(result["rows"][0][column], cases[i].text);
    EXPECT_EQ(result["cellHandles"][0][column].is_string(), cases[i].handle);
  }
}

class StatementCommands : public test::DbAppFixture {
 protected:
  Json args(const std::string& id, const std::string& sql, Json extra = Json::object()) {
    Json out{{"profileId", id}, {"executionId", "e" + std::to_string(++executions_)}, {"sql", sql}};
    for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
    return out;
  }
  // The result of a statement that must succeed.
  Json run(const std::string& id, const std::string& sql, Json extra = Json::object()) {
    const Json outcome = ok("db_execute", args(id, sql, std::move(extra)));
    EXPECT_EQ(outcome["status"], "succeeded") << sql;
    return outcome["result"];
  }
  std::string failure(const std::string& id, const std::string& sql, Json extra = Json::object()) {
    const Json answer = error("db_execute", args(id, sql, std::move(extra)));
    return answer.is_object() ? answer.value("message", "") : answer.dump();
  }
  // The first cell of a one-row read.
  Json scalar(const std::string& id, const std::string& sql) {
    const Json result = run(id, sql);
    if (result["rows"].empty()) return Json("no row");
    return result["rows"][0][0];
  }

  // One SELECT of every case's expression.
  Json select_cases(const std::string& id, const std::vector<CellCase>& cases, const std::string& prefix) {
    std::string sql = prefix;
    for (std::size_t i = 0; i < cases.size(); ++i) sql += std::string(i ? ", " : "") + cases[i].sql;
    return run(id, sql);
  }

  int executions_ = 0;
};

TEST_F(StatementCommands, ClassifyAnswersTheRecord) {
  EXPECT_EQ(ok("db_classify", Json{{"sql", "DELETE FROM t"}}).dump(),
            R"({"readsOnly":false,"dangerous":true,"statement":"delete"})");
  EXPECT_EQ(ok("db_classify", Json{{"sql", "-- x"}}).dump(), R"({"readsOnly":false,"dangerous":false,"statement":""})");
  EXPECT_TRUE(error("db_classify", Json::object()).dump().find("sql") != std::string::npos);
}

TEST_F(StatementCommands, GuardsRefuseInTheirOrderBeforeAnyServerWork) {
  const std::string lifecycle(kLifecycleRefusal);
  const std::string unconnected = "Conecte este perfil de banco de dados antes de usá-lo.";
  const std::string read_only(kReadOnlyRefusal);
  const std::string dangerous(kDangerousRefusal);
  const std::string batch =
      "Lotes aceitam somente instruções INSERT, UPDATE e DELETE. Selecione consultas de leitura, DDL ou comandos de "
      "transação separadamente.";
  const std::string id = connect(DbEngine::Sqlite, Json{{"dbReadOnly", true}});
  const struct {
    std::string profile;
    const char* sql;
    Json extra;
    std::string message;
  } cases[] = {
      {id, "  \n ", {}, "Escreva uma consulta para executar."},
      {id, "-- only a note", {}, "Escreva uma instrução SQL válida."},
      {id, ";;", {}, "Escreva uma instrução SQL válida."},
      {id, "SELECT 1; SELECT 2", {}, batch},
      {"nobody", "COMMIT", {}, lifecycle},
      {"nobody", "begin", {}, lifecycle},
      {"nobody", "SAVEPOINT s1", {}, lifecycle},
      {"nobody", "RELEASE s1", {}, lifecycle},
      {"nobody", "END", {}, unconnected},
      {id, "INSERT INTO t VALUES (1)", Json{{"confirmed", true}}, read_only},
      {id, "SELECT 1", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    if (c.message.empty()) {
      EXPECT_EQ(run(c.profile, c.sql)["rows"], Json::parse(R"([["1"]])"));
    } else {
      EXPECT_EQ(failure(c.profile, c.sql, c.extra), c.message);
    }
  }
  const std::string writable = connect(DbEngine::Sqlite);
  run(writable, "CREATE TABLE IF NOT EXISTS g (a int)");
  EXPECT_EQ(failure(writable, "DELETE FROM g"), dangerous);
  EXPECT_EQ(failure(writable, "INSERT INTO g VALUES (1); UPDATE g SET a = 2"), dangerous);
  EXPECT_EQ(run(writable, "DELETE FROM g", Json{{"confirmed", true}})["affectedRows"], 0);
  // Another window did not connect the profile.
  EXPECT_EQ(error("db_execute", args(writable, "SELECT 1"), "workspace-1")["message"], unconnected);
  // The same id twice at once is refused by the registry first.
  Json dup = args(writable, "SELECT 1");
  std::optional<DbExecutionRegistration> held;
  held.emplace(register_query_execution(manager().executions, database_connection_key("main", writable),
                                        dup["executionId"].get<std::string>()));
  EXPECT_EQ(error("db_execute", dup)["message"],
            "Esta execução já está ativa. Aguarde ou cancele antes de tentar novamente.");
}

// SQLite ends a statement at U+0000 while every other reading goes past
// it, so the guards would judge a text the server never runs: such text is
// refused on every road, and nothing changes.
TEST_F(StatementCommands, SqlHoldingNulIsRefusedOnEveryRoad) {
  using namespace std::string_literals;
  const std::string message = "O SQL contém um caractere nulo (U+0000). Remova-o antes de executar.";
  const std::string id = connect(DbEngine::Sqlite, Json::object(), "victim.db");
  run(id, "DROP TABLE IF EXISTS victim", Json{{"confirmed", true}});
  run(id, "CREATE TABLE victim (id int PRIMARY KEY, v text)");
  std::string rows;
  for (int i = 1; i <= 10; ++i) rows += (i > 1 ? ", (" : "(") + std::to_string(i) + ", 'v')";
  run(id, "INSERT INTO victim VALUES " + rows);
  ok("db_begin_transaction", Json{{"profileId", id}, {"transactionId", "t1"}});

  const std::string delete_all = "DELETE FROM victim\0 WHERE id = -1"s;
  const std::string update_all = "UPDATE victim SET v = 'x'\0 WHERE id = -1"s;
  const struct {
    const char* command;
    Json args;
  } cases[] = {
      {"db_execute", args(id, delete_all, Json{{"confirmed", false}})},
      {"db_execute", args(id, update_all, Json{{"transactionId", "t1"}})},
      {"db_classify", Json{{"sql", delete_all}}},
      {"db_prepare_script", Json{{"sql", "SELECT 1;\n"s + update_all}}},
      {"db_execute_script", Json{{"profileId", id}, {"executionId", "s1"}, {"sql", delete_all}, {"confirmed", false}}},
      {"db_resolve_editable_source",
       Json{{"profileId", id}, {"sql", "SELECT * FROM victim\0 JOIN other"s}, {"columns", {"id", "v"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Json refused = error(c.command, c.args);
    EXPECT_EQ(refused.value("kind", ""), "validation");
    EXPECT_EQ(refused.value("message", ""), message);
  }
  ok("db_rollback_transaction", Json{{"profileId", id}, {"transactionId", "t1"}});
  EXPECT_EQ(scalar(id, "SELECT count(*) FROM victim WHERE v = 'v'"), "10");
}

TEST_F(StatementCommands, SessionRoadChecksTheSessionAndHandsTheStatementOver) {
  const std::string id = connect(DbEngine::Sqlite);
  const DbConnectionKey key = database_connection_key("main", id);
  const auto message = [&](const std::string& sql, const std::string& transaction, Json extra = Json::object()) {
    extra["transactionId"] = transaction;
    return failure(id, sql, std::move(extra));
  };
  EXPECT_EQ(message("SELECT 1", std::string(129, 'a')), "Identificador de execução inválido.");
  EXPECT_EQ(message("SELECT 1", "t 1"), "Identificador de execução inválido.");
  for (const char* verb : {"ROLLBACK", "commit", "START TRANSACTION", "SAVEPOINT s1", "RELEASE SAVEPOINT s1"}) {
    EXPECT_EQ(message(verb, "t1"), "Use os controles tipados de transação para iniciar, confirmar ou reverter.");
  }
  EXPECT_EQ(message("END", "t1"), "A transação informada não está mais ativa.");
  EXPECT_EQ(message("SELECT 1", "t1"), "A transação informada não está mais ativa.");

  // A worker that records what it is asked and answers with one row.
  auto requests = std::make_shared<Channel<DbTransactionRequest>>(8);
  std::vector<DbTransactionExecute> seen;
  std::mutex seen_mutex;
  std::thread worker([&] {
    while (std::optional<DbTransactionRequest> request = requests->recv()) {
      auto& execute = std::get<DbTransactionExecute>(request->message);
      DbQueryResult result;
      result.columns = {"n"};
      result.column_types = {"INTEGER"};
      result.rows = {{std::string("1")}};
      result.cell_handles = {{std::nullopt}};
      // Recorded before the reply, so the caller sees it once answered.
      auto reply = std::move(execute.reply);
      const bool cancel = execute.sql == "SELECT 'cancel me'";
      {
        std::lock_guard lock(seen_mutex);
        seen.push_back(std::move(execute));
      }
      if (cancel) {
        reply.set(DbTransactionCanceled{});
      } else {
        reply.set(result);
      }
    }
  });
  auto session = std::make_shared<DbTransactionHandle>();
  session->requests = requests;
  session->session = std::make_shared<FifoRwGuarded<DbTransactionSession>>();
  const auto edit = [&](auto change) { session->session->write(change); };
  const std::string database = require_connected_database(manager(), key).database;
  edit([&](DbTransactionSession& record) {
    record.transaction_id = "t1";
    record.database = database;
  });
  manager().transactions->write([&](auto& sessions) {
    sessions[key] = session;
    return 0;
  });

  EXPECT_EQ(message("SELECT 1", "t2"), "A transação informada não pertence à sessão ativa.");
  EXPECT_EQ(message("SELECT 1; SELECT 2", "t1"),
            "Lotes aceitam somente instruções INSERT, UPDATE e DELETE. Selecione consultas de leitura, DDL ou "
            "comandos de transação separadamente.");
  EXPECT_EQ(message("DELETE FROM t", "t1"),
            "Este comando altera ou apaga todas as linhas da tabela (sem WHERE). Confirme a execução na interface.");

  const struct {
    const char* sql;
    Json max_rows;
    std::uint64_t expected_rows;
    std::optional<std::vector<std::string>> statements;
  } cases[] = {
      {"  SELECT 1  ", nullptr, 5000, std::nullopt},
      {"SELECT 1", 0, 1, std::nullopt},
      {"SELECT 1", 10000, 5000, std::nullopt},
      {"INSERT INTO t VALUES (1); /* note */; INSERT INTO t VALUES (2)", 7, 7,
       std::vector<std::string>{"INSERT INTO t VALUES (1)", "/* note */", "INSERT INTO t VALUES (2)"}},
      {"UPDATE t SET a = 1 WHERE id = 1; -- done", 7, 7, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Json extra{{"transactionId", "t1"}};
    if (!c.max_rows.is_null()) extra["maxRows"] = c.max_rows;
    const Json outcome = ok("db_execute", args(id, c.sql, extra));
    EXPECT_EQ(outcome["status"], "succeeded");
    EXPECT_EQ(outcome["result"]["rows"], Json::parse(R"([["1"]])"));
    std::lock_guard lock(seen_mutex);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().sql, text::trim_white_space(c.sql));
    EXPECT_EQ(seen.back().max_rows, c.expected_rows);
    EXPECT_EQ(seen.back().statements, c.statements);
    EXPECT_EQ(seen.back().fetches_rows, std::string_view(c.sql).find("SELECT") != std::string_view::npos);
  }
  const Json canceled = ok("db_execute", args(id, "SELECT 'cancel me'", Json{{"transactionId", "t1"}}));
  EXPECT_EQ(canceled.dump(), R"({"executionId":")" + canceled["executionId"].get<std::string>() +
                                 R"(","status":"canceled","result":null})");

  edit([](DbTransactionSession& record) { record.status = DbTransactionStatus::Failed; });
  EXPECT_EQ(message("SELECT 1", "t1"),
            "A transação está em estado de falha. Reverta-a antes de executar outra instrução.");
  edit([](DbTransactionSession& record) {
    record.status = DbTransactionStatus::Active;
    record.database = "elsewhere";
  });
  EXPECT_EQ(message("SELECT 1", "t1"), "O banco ativo divergiu da sessão fixada. Reverta a transação.");
  edit([&](DbTransactionSession& record) { record.database = database; });
  requests->close();
  worker.join();
  EXPECT_EQ(message("SELECT 1", "t1"), "A sessão transacional foi encerrada.");
  manager().transactions->write([&](auto& sessions) { return sessions.erase(key); });
}


TEST_F(StatementCommands, PostgresCellTexts) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = connect(DbEngine::Postgres);
  run(id, "DROP TYPE IF EXISTS i28_mood CASCADE", Json{{"confirmed", true}});
  run(id, "CREATE TYPE i28_mood AS ENUM ('calm', 'busy')");
  const std::vector<CellCase> cases = {
      {"1.50::numeric", "NUMERIC", "1.50", false},
      {"'NaN'::numeric", "NUMERIC", "(tipo não suportado)", false},
      {"2.0::float8", "FLOAT8", "2", false},
      {"0.1::float4", "FLOAT4", "0.1", false},
      {"1e20::float8", "FLOAT8", "100000000000000000000", false},
      {"'-Infinity'::float8", "FLOAT8", "-inf", false},
      {"'1.7976931348623157e308'::float8", "FLOAT8", "17976931348623157" + std::string(292, '0'), false},
      {"'5e-324'::float8", "FLOAT8", "0." + std::string(323, '0') + "5", false},
      {"'-0'::float8", "FLOAT8", "-0", false},
      {"'3.4028235e38'::float4", "FLOAT4", "34028235" + std::string(31, '0'), false},
      {"'1e20'::float4", "FLOAT4", "1" + std::string(20, '0'), false},
      {"TIMESTAMPTZ '2024-05-01 13:45:00+03'", "TIMESTAMPTZ", "2024-05-01 10:45:00 UTC", false},
      {"TIME '12:00:00.5'", "TIME", "12:00:00.500", false},
      {"TIMESTAMP '2024-05-01 13:45:00.25'", "TIMESTAMP", "2024-05-01 13:45:00.250", false},
      {"DATE '2024-05-01'", "DATE", "2024-05-01", false},
      {"'infinity'::date", "DATE", "(tipo não suportado)", false},
      {"'{\"b\":1,\"a\":2}'::jsonb", "JSONB", "{\"a\":2,\"b\":1}", false},
      {"'{\"b\": [1, 2.5]}'::json", "JSON", "{\"b\":[1,2.5]}", false},
      {"B'101'", "BIT", "(tipo não suportado)", false},
      {"ARRAY[1,2]::int4[]", "INT4[]", "(tipo não suportado)", false},
      {"INTERVAL '1 day'", "INTERVAL", "(tipo não suportado)", false},
      {"NULL::interval", "INTERVAL", nullptr, false},
      {"'\\x0102'::bytea", "BYTEA", "0x0102", true},
      {"true", "BOOL", "true", false},
      {"'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid", "UUID", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", false},
      {"'ab '::char(4)", "CHAR", "ab  ", false},
      {"'busy'::i28_mood", "i28_mood", "busy", false},
      {"9223372036854775807::int8", "INT8", "9223372036854775807", false},
      {"repeat('x', 16385)", "TEXT", std::string(16384, 'x') + "… (valor truncado)", true},
  };
  // The session's zone changes inside the statement: the instant is still
  // shown in UTC. (set_config itself would make the statement a write.)
  run(id,
      "CREATE OR REPLACE FUNCTION i28_zone() RETURNS text LANGUAGE sql AS "
      "$$ SELECT set_config('TimeZone', 'Asia/Kolkata', false) $$");
  const Json result = select_cases(id, cases, "SELECT i28_zone(), ");
  expect_cells(result, cases, 1);
  // No row: names and types from the statement's description.
  const Json empty = run(id, "SELECT 1::int4 AS n, 'x'::text AS t WHERE false");
  EXPECT_EQ(empty["columns"], Json::parse(R"(["n","t"])"));
  EXPECT_EQ(empty["columnTypes"], Json::parse(R"(["INT4","TEXT"])"));
  EXPECT_EQ(empty["rows"], Json::array());
  EXPECT_EQ(empty["cellHandles"], Json::array());
  run(id, "DROP TYPE i28_mood", Json{{"confirmed", true}});
  run(id, "DROP FUNCTION i28_zone()", Json{{"confirmed", true}});
}

TEST_F(StatementCommands, MariadbCellTexts) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  const std::string id = connect(DbEngine::Mysql);
  run(id, "DROP TABLE IF EXISTS i28_cells", Json{{"confirmed", true}});
  run(id,
      "CREATE TABLE i28_cells (d DOUBLE, f FLOAT, u BIGINT UNSIGNED, b BIT(8), vj VARBINARY(10), vb VARBINARY(10), "
      "dec1 DECIMAL(5,2), dt DATETIME(3), ts TIMESTAMP NULL, flag TINYINT(1), t VARCHAR(20) COLLATE utf8mb4_bin, "
      "e ENUM('calm','busy'), y YEAR, tm TIME, g GEOMETRY NULL, nul INT, dmax DOUBLE, dtiny DOUBLE, fbig FLOAT)");
  run(id,
      "INSERT INTO i28_cells VALUES (3.141592653589793, 0.1, 18446744073709551615, b'00000101', '[1,2]', "
      "x'00ff', 1.50, '2024-05-01 13:45:00.250', '2024-05-01 13:45:00', 1, 'bin text', 'busy', 2024, "
      "'-01:30:00', POINT(1, 2), NULL, 1.7976931348623157e308, 1e-300, 1e20)");
  const Json result = run(id, "SELECT * FROM i28_cells");
  const std::vector<CellCase> cases = {
      {"d", "DOUBLE", "3.141592653589793", false},
      {"f", "FLOAT", "0.1", false},
      {"u", "BIGINT UNSIGNED", "18446744073709551615", false},
      {"b", "BIT", "5", false},
      {"vj", "VARBINARY", "[1,2]", false},
      {"vb", "VARBINARY", "0x00ff", true},
      {"dec1", "DECIMAL", "1.50", false},
      {"dt", "DATETIME", "2024-05-01 13:45:00.250", false},
      {"ts", "TIMESTAMP", "2024-05-01 13:45:00 UTC", false},
      {"flag", "BOOLEAN", "1", false},
      {"t", "VARCHAR", "bin text", false},
      {"e", "ENUM", "busy", false},
      {"y", "YEAR", "2024", false},
      {"tm", "TIME", "-01:30:00", false},
      {"g", "GEOMETRY", "(tipo não suportado)", false},
      {"nul", "INT", nullptr, false},
      {"dmax", "DOUBLE", "17976931348623157" + std::string(292, '0'), false},
      {"dtiny", "DOUBLE", "0." + std::string(299, '0') + "1", false},
      {"fbig", "FLOAT", "1" + std::string(20, '0'), false},
  };
  expect_cells(result, cases, 0);
  run(id, "DROP TABLE i28_cells", Json{{"confirmed", true}});
}

TEST_F(StatementCommands, SqliteCellTexts) {
  const std::string id = connect(DbEngine::Sqlite);
  run(id, "CREATE TABLE IF NOT EXISTS mixed (v)");
  run(id, "DELETE FROM mixed", Json{{"confirmed", true}});
  EXPECT_EQ(run(id, "INSERT INTO mixed VALUES (1), (1.0), (2.5), ('é'), (x'0102'), (CAST(x'ff' AS TEXT)), (NULL)")
                ["affectedRows"],
            7);
  const Json result = run(id, "SELECT v, typeof(v) FROM mixed ORDER BY rowid");
  EXPECT_EQ(result["columnTypes"], Json::parse(R"(["INTEGER","TEXT"])"));
  const Json expected = Json::parse(R"([["1","integer"],["1","real"],["2.5","real"],["é","text"],
      ["0x0102","blob"],["0xff","text"],[null,"null"]])");
  EXPECT_EQ(result["rows"], expected);
  EXPECT_TRUE(result["cellHandles"][4][0].is_string());
  EXPECT_TRUE(result["cellHandles"][5][0].is_string());
  EXPECT_TRUE(result["cellHandles"][0][0].is_null());
  // The NULL after a kept value keeps nothing of the row before it.
  EXPECT_TRUE(result["cellHandles"][6][0].is_null());
  const Json extremes = run(id, "SELECT 1.7976931348623157e308, 5e-324, -1e300");
  EXPECT_EQ(extremes["rows"][0], Json::array({"17976931348623157" + std::string(292, '0'),
                                              "0." + std::string(323, '0') + "5", "-1" + std::string(300, '0')}));
}

TEST_F(StatementCommands, RowLimitStopsTheTransferAndFreesTheConnection) {
  const struct {
    DbEngine engine;
    const char* huge;
    const char* running;  // counts the server's statements still running
  } cases[] = {
      // In the select list the series streams (in FROM the server would
      // build all of it before the first row, whoever reads it).
      {DbEngine::Postgres, "SELECT generate_series(1, 100000000)",
       "SELECT count(*)::int4 FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'SELECT generate_series(1, "
       "1000%'"},
      {DbEngine::Mysql, "SELECT seq FROM seq_1_to_100000000",
       "SELECT count(*) FROM information_schema.processlist WHERE info LIKE 'SELECT seq FROM seq_1_to%'"},
      {DbEngine::Sqlite, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c", nullptr},
  };
  for (const auto& c : cases) {
    QV_REQUIRE_ENGINE(c.engine);
    SCOPED_TRACE(test::db_engine_name(c.engine));
    const std::string id = connect(c.engine);
    const Json result = run(id, c.huge, Json{{"maxRows", 100}});
    EXPECT_TRUE(result["truncated"]);
    ASSERT_EQ(result["rows"].size(), 100u);
    EXPECT_EQ(result["rows"][99][0], "100");
    EXPECT_EQ(result["affectedRows"], nullptr);
    if (c.running) {
      EXPECT_TRUE(eventually([&] { return scalar(id, c.running) == "0"; }));
    }
    // Exactly the limit: not truncated; 0 asks for one row, 10000 for 5000.
    EXPECT_FALSE(run(id, "SELECT 1 UNION ALL SELECT 2", Json{{"maxRows", 2}})["truncated"]);
    EXPECT_EQ(run(id, "SELECT 1 UNION ALL SELECT 2", Json{{"maxRows", 0}})["rows"].size(), 1u);
    EXPECT_EQ(run(id, c.huge, Json{{"maxRows", 10000}})["rows"].size(), 5000u);
  }
}

TEST_F(StatementCommands, WritesCountAndBatchesStopAtTheFirstFailure) {
  for (const DbEngine engine : kEngines) {
    QV_REQUIRE_ENGINE(engine);
    SCOPED_TRACE(test::db_engine_name(engine));
    const std::string id = connect(engine);
    run(id, "DROP TABLE IF EXISTS i28_w", Json{{"confirmed", true}});
    run(id, "CREATE TABLE i28_w (id int PRIMARY KEY, v varchar(10))");
    Json result = run(id, "INSERT INTO i28_w VALUES (1, 'a'), (2, 'b')");
    EXPECT_EQ(result["affectedRows"], 2);
    EXPECT_EQ(result["columns"], Json::array());
    EXPECT_EQ(result["rows"], Json::array());
    // A lone comment between separators is not sent.
    EXPECT_EQ(run(id, "INSERT INTO i28_w VALUES (3, 'c'); /* note */; UPDATE i28_w SET v = 'z' WHERE id <= 3")
                  ["affectedRows"],
              4);
    // The second fails: the first stays, the third never runs.
    const std::string message = failure(
        id, "INSERT INTO i28_w VALUES (4, 'd'); INSERT INTO i28_w VALUES (1, 'dup'); INSERT INTO i28_w VALUES (5, 'e')");
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(scalar(id, "SELECT count(*) FROM i28_w WHERE id IN (4, 5)"), "1");
    if (engine == DbEngine::Postgres) {
      // Rows a write returns are not read into the result.
      result = run(id, "INSERT INTO i28_w VALUES (6, 'f') RETURNING *");
      EXPECT_EQ(result["affectedRows"], 1);
      EXPECT_EQ(result["rows"], Json::array());
    }
    // What the classifier saw is what runs: the escaped quote keeps the
    // whole text one statement, which no engine runs as two.
    if (engine != DbEngine::Mysql) {
      EXPECT_FALSE(failure(id, "DELETE FROM i28_w WHERE v = 'a\\'; DROP TABLE i28_w; --'", Json{{"confirmed", true}})
                       .empty());
      EXPECT_EQ(scalar(id, "SELECT count(*) FROM i28_w"), engine == DbEngine::Postgres ? "5" : "4");
    }
    run(id, "DROP TABLE i28_w", Json{{"confirmed", true}});
  }
}

TEST_F(StatementCommands, SessionChangesDoNotOutliveTheirConnection) {
  const struct {
    DbEngine engine;
    const char* change;
    const char* probe;
    Json expected;
  } cases[] = {
      {DbEngine::Postgres, "SELECT set_config('search_path', 'i28_elsewhere', false)", "SHOW search_path",
       "\"$user\", public"},
      {DbEngine::Postgres, "SET search_path TO i28_elsewhere", "SHOW search_path", "\"$user\", public"},
      {DbEngine::Mysql, "USE information_schema", "SELECT DATABASE()", nullptr},
      {DbEngine::Mysql, "SET @@session.sql_mode = 'ANSI_QUOTES'", "SELECT @@session.sql_mode LIKE '%ANSI_QUOTES%'",
       "0"},
      {DbEngine::Sqlite, "PRAGMA foreign_keys = OFF", "PRAGMA foreign_keys", "1"},
  };
  for (const auto& c : cases) {
    QV_REQUIRE_ENGINE(c.engine);
    SCOPED_TRACE(c.change);
    const std::string id = connect(c.engine);
    Json expected = c.expected;
    if (c.engine == DbEngine::Mysql && expected.is_null()) expected = test::server_login(c.engine).database;
    run(id, c.change, Json{{"confirmed", true}});
    EXPECT_EQ(scalar(id, c.probe), expected);
  }
}

TEST_F(StatementCommands, AReadCannotUnlockAReadOnlyProfile) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  test::run_admin(DbEngine::Postgres, "CREATE SEQUENCE IF NOT EXISTS i28_seq");
  // Calls whose words show nothing: only the server's read-only mode stands
  // between them and what they do.
  test::run_admin(DbEngine::Postgres,
                  "CREATE OR REPLACE FUNCTION i28_unlock() RETURNS text LANGUAGE sql AS "
                  "$$ SELECT set_config('default_transaction_read_only', 'off', false) $$");
  test::run_admin(DbEngine::Postgres,
                  "CREATE OR REPLACE FUNCTION i28_bump() RETURNS bigint LANGUAGE sql AS $$ SELECT nextval('i28_seq') $$");
  const std::string id = connect(DbEngine::Postgres, Json{{"dbReadOnly", true}});
  // PostgreSQL 15 runs all of these in a read-only transaction except
  // nextval: the guard refuses them before the server sees them.
  const char* const refused[] = {
      "SELECT set_config('default_transaction_read_only', 'off', false)",
      "SELECT pg_catalog.set_config('transaction_read_only', 'off', true)",
      "SELECT nextval('i28_seq')",
      "SELECT lo_from_bytea(0, 'x')",
      "SELECT lo_unlink(oid) FROM pg_largeobject_metadata WHERE false",
      "SELECT lo_export(oid, '/tmp/i28-export') FROM pg_largeobject_metadata WHERE false",
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE false",
      "SELECT pg_reload_conf()",
      "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE",
      "SET TRANSACTION READ WRITE",
      "RESET ALL",
      "DISCARD ALL",
  };
  for (const char* sql : refused) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(failure(id, sql, Json{{"confirmed", true}}), kReadOnlyRefusal);
  }
  run(id, "SELECT i28_unlock()");
  for (int i = 0; i < 3; ++i) {
    const std::string message = failure(id, "SELECT i28_bump()");
    EXPECT_NE(message.find("read-only"), std::string::npos) << message;
  }
}

// On a profile that may write, a read calling a function that changes the
// server still shows its rows, on the pool and in a transaction session.
TEST_F(StatementCommands, ReadsThroughChangingFunctionsShowTheirRowsWhereWritesAreAllowed) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  test::run_admin(DbEngine::Postgres, "DROP SEQUENCE IF EXISTS i43_rows_seq");
  test::run_admin(DbEngine::Postgres, "CREATE SEQUENCE i43_rows_seq");
  const std::string id = connect(DbEngine::Postgres);
  EXPECT_EQ(scalar(id, "SELECT nextval('i43_rows_seq')"), "1");
  const Json both = run(id, "SELECT nextval('i43_rows_seq') AS n, setval('i43_rows_seq', 10) AS s");
  ASSERT_EQ(both["rows"].size(), 1u);
  EXPECT_EQ(both["rows"][0][0], "2");
  EXPECT_EQ(both["rows"][0][1], "10");
  EXPECT_EQ(scalar(id, "SELECT nextval('i43_rows_seq')"), "11");
}

// The same guard and the server's own read-only mode hold on each road a
// read-only profile's SQL takes: the pool, a transaction session, a script.
TEST_F(StatementCommands, ReadOnlyProfilesRunReadOnlyOnEveryRoad) {
  const std::string outfile = (dir_.path() / "i28-outfile").string();
  const struct {
    DbEngine engine;
    const char* probe;  // reads the server's own read-only mode
    Json on;
    std::string write;  // a write the statement's plain words hide
  } cases[] = {
      {DbEngine::Postgres, "SELECT current_setting('transaction_read_only')", "on", "SELECT lo_from_bytea(0, 'x')"},
      {DbEngine::Mysql, "SELECT @@tx_read_only", "1", "SELECT 'x' /*! INTO OUTFILE '" + outfile + "' */"},
      {DbEngine::Sqlite, "PRAGMA query_only", "1", "SELECT 'x' INTO t"},
  };
  for (const auto& c : cases) {
    QV_REQUIRE_ENGINE(c.engine);
    SCOPED_TRACE(test::db_engine_name(c.engine));
    const std::string id = connect(c.engine, Json{{"dbReadOnly", true}}, "read-only.db");
    const auto script = [&](const std::string& sql) {
      return call("db_execute_script", Json{{"profileId", id}, {"executionId", "s" + std::to_string(++executions_)},
                                            {"sql", sql}, {"confirmed", true}});
    };
    EXPECT_EQ(scalar(id, c.probe), c.on);
    EXPECT_EQ(failure(id, c.write, Json{{"confirmed", true}}), kReadOnlyRefusal);
    const test::CallAnswer probed = script(c.probe);
    ASSERT_TRUE(probed.ok) << probed.value.dump();
    EXPECT_EQ(probed.value["statements"][0]["result"]["rows"][0][0], c.on);
    EXPECT_EQ(script(c.write).value.value("message", ""),
              "O script contém escrita e esta conexão está em modo somente-leitura. Nada foi executado.");

    ok("db_begin_transaction", Json{{"profileId", id}, {"transactionId", "t1"}});
    const Json in_session = ok("db_execute", args(id, c.probe, Json{{"transactionId", "t1"}}));
    EXPECT_EQ(in_session["result"]["rows"][0][0], c.on);
    EXPECT_EQ(failure(id, c.write, Json{{"transactionId", "t1"}, {"confirmed", true}}), kReadOnlyRefusal);
    ok("db_rollback_transaction", Json{{"profileId", id}, {"transactionId", "t1"}});
  }
  EXPECT_FALSE(std::filesystem::exists(outfile));
}

// MySQL and MariaDB run the bodies of executable comments, unless a version
// mark later than theirs skips them: a statement passes only as what both
// readings allow. PostgreSQL and SQLite read such bodies as comments.
TEST_F(StatementCommands, ExecutableCommentsAreReadAsTheServerRunsThem) {
  for (const DbEngine engine : kEngines) {
    QV_REQUIRE_ENGINE(engine);
    SCOPED_TRACE(test::db_engine_name(engine));
    const bool mysql = engine == DbEngine::Mysql;
    const std::string locked = connect(engine, Json{{"dbReadOnly", true}}, "locked.db");
    const std::string id = connect(engine, Json::object(), "open.db");
    run(id, "DROP TABLE IF EXISTS i28_exec", Json{{"confirmed", true}});
    run(id, "CREATE TABLE i28_exec (id int)");
    run(id, "INSERT INTO i28_exec VALUES (1), (2)");
    const struct {
      std::string profile;
      std::string sql;
      std::string_view mysql_message;  // empty: runs
      std::string_view other_message;  // on PostgreSQL and SQLite; empty: runs
      const char* cell;           // the first cell when it runs
    } cases[] = {
        {locked, "SELECT 'x' /*! INTO @i28 */", kReadOnlyRefusal, "", "x"},
        {locked, "SELECT 'x' /*!50001 FOR UPDATE */", kReadOnlyRefusal, "", "x"},
        {locked, "SELECT 'x' /*M!100100 , 'y' INTO @i28, @i29 */", kReadOnlyRefusal, "", "x"},
        {locked, "SELECT 'x' /*!99999 , 2 */", "", "", "x"},
        {id, "DELETE FROM i28_exec /*!99999 WHERE id = 1 */", kDangerousRefusal, kDangerousRefusal, nullptr},
        {id, "UPDATE i28_exec SET id = 3 /*! WHERE id = 9 */", kDangerousRefusal, kDangerousRefusal, nullptr},
        {id, "/*! COMMIT */ SELECT 1", kLifecycleRefusal, "", "1"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.sql);
      const std::string_view message = mysql ? c.mysql_message : c.other_message;
      if (message.empty()) {
        EXPECT_EQ(scalar(c.profile, c.sql), c.cell);
      } else {
        EXPECT_EQ(failure(c.profile, c.sql), message);
      }
    }
    EXPECT_EQ(scalar(id, "SELECT count(*) FROM i28_exec"), "2");
  }
}

TEST_F(StatementCommands, SchemaChangesDoNotBreakLaterReads) {
  for (const DbEngine engine : kEngines) {
    QV_REQUIRE_ENGINE(engine);
    SCOPED_TRACE(test::db_engine_name(engine));
    const std::string id = connect(engine);
    run(id, "DROP TABLE IF EXISTS i28_s", Json{{"confirmed", true}});
    run(id, "CREATE TABLE i28_s (a int)");
    run(id, "INSERT INTO i28_s VALUES (1)");
    EXPECT_EQ(run(id, "SELECT * FROM i28_s")["columns"].size(), 1u);
    run(id, "ALTER TABLE i28_s ADD COLUMN b int");
    EXPECT_EQ(run(id, "SELECT * FROM i28_s")["columns"], Json::parse(R"(["a","b"])"));
    run(id, "DROP TABLE i28_s", Json{{"confirmed", true}});
  }
}

TEST_F(StatementCommands, CancelAndTheTimeLimitStopTheServerWork) {
  const struct {
    DbEngine engine;
    const char* slow;
    const char* running;
  } cases[] = {
      {DbEngine::Postgres, "SELECT pg_sleep(30)",
       "SELECT count(*)::int4 FROM pg_stat_activity WHERE state = 'active' AND query = 'SELECT pg_sleep(30)'"},
      {DbEngine::Mysql, "SELECT SLEEP(30)",
       "SELECT count(*) FROM information_schema.processlist WHERE info = 'SELECT SLEEP(30)'"},
      {DbEngine::Sqlite,
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000000) SELECT count(*) FROM c",
       nullptr},
  };
  for (const auto& c : cases) {
    QV_REQUIRE_ENGINE(c.engine);
    SCOPED_TRACE(test::db_engine_name(c.engine));
    const std::string id = connect(c.engine);
    Json call_args = args(id, c.slow);
    auto pending = start("db_execute", call_args);
    const Json cancel{{"profileId", id}, {"executionId", call_args["executionId"]}};
    // Another window cannot cancel it.
    EXPECT_EQ(ok("db_cancel_query", cancel, "workspace-1"), false);
    // The cancel comes once the server runs the statement: one sent before
    // would find nothing to stop there.
    if (c.running) EXPECT_TRUE(eventually([&] { return scalar(id, c.running) == "1"; }));
    ASSERT_TRUE(eventually([&] {
      return pending.wait_for(0s) == std::future_status::ready || ok("db_cancel_query", cancel) == true;
    }));
    const test::CallAnswer answer = pending.get();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["status"], "canceled");
    EXPECT_EQ(answer.value["result"], nullptr);
    EXPECT_EQ(ok("db_cancel_query", cancel), false);  // ended: nothing to cancel
    if (c.running) EXPECT_TRUE(eventually([&] { return scalar(id, c.running) == "0"; }));

    override_wait("db.query.time_limit", 300ms);
    const Json late = error("db_execute", args(id, c.slow));
    EXPECT_EQ(late["kind"], "timeout");
    EXPECT_EQ(late["message"], "O servidor não respondeu a tempo.");
    override_wait("db.query.time_limit", std::nullopt);
    if (c.running) EXPECT_TRUE(eventually([&] { return scalar(id, c.running) == "0"; }));
    EXPECT_EQ(scalar(id, "SELECT 1"), "1");
  }
}

TEST_F(StatementCommands, ACancelledWriteIsCanceledOnlyWhenTheServerStoppedIt) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = connect(DbEngine::Postgres);
  run(id, "DROP TABLE IF EXISTS i28_cw", Json{{"confirmed", true}});
  run(id, "CREATE TABLE i28_cw (n int)");
  // INSERT ... SELECT reads as select-into: it needs the confirmation.
  Json call_args = args(id, "INSERT INTO i28_cw SELECT 1 FROM pg_sleep(30)", Json{{"confirmed", true}});
  auto pending = start("db_execute", call_args);
  const Json cancel{{"profileId", id}, {"executionId", call_args["executionId"]}};
  // The cancel comes once the server runs the statement.
  EXPECT_TRUE(eventually([&] {
    return scalar(id, "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                      "query = 'INSERT INTO i28_cw SELECT 1 FROM pg_sleep(30)'") == "1";
  }));
  ASSERT_TRUE(eventually([&] { return ok("db_cancel_query", cancel) == true; }));
  const test::CallAnswer answer = pending.get();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["status"], "canceled");
  EXPECT_EQ(scalar(id, "SELECT count(*) FROM i28_cw"), "0");
  run(id, "DROP TABLE i28_cw", Json{{"confirmed", true}});
}

// Long values that the driver gives only as copies (a bytea decoded from
// its hex form, a MySQL value longer than the row's buffer) are kept whole
// behind their handles, however many of them the row holds.
TEST_F(StatementCommands, LongValuesCopiedOutOfTheRowAreKeptWhole) {
  const auto repeat = [](std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
  };
  const struct {
    DbEngine engine;
    const char* sql;
    std::vector<std::string> values;
  } cases[] = {
      {DbEngine::Postgres, "SELECT decode(repeat('00ff10', 6000), 'hex'), decode(repeat('7f', 20000), 'hex')",
       {repeat(std::string_view("\x00\xff\x10", 3), 6000), repeat("\x7f", 20000)}},
      {DbEngine::Mysql, "SELECT REPEAT('ab', 600000), CAST(REPEAT('cd', 600000) AS BINARY), REPEAT('e', 17000)",
       {repeat("ab", 600000), repeat("cd", 600000), repeat("e", 17000)}},
      {DbEngine::Sqlite, "SELECT CAST(printf('%.*c', 20000, 'q') AS BLOB)", {repeat("q", 20000)}},
  };
  for (const auto& c : cases) {
    QV_REQUIRE_ENGINE(c.engine);
    SCOPED_TRACE(test::db_engine_name(c.engine));
    const std::string id = connect(c.engine);
    const Json result = run(id, c.sql);
    ASSERT_EQ(result["cellHandles"][0].size(), c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      ASSERT_TRUE(result["cellHandles"][0][i].is_string()) << i;
      const Json chunk = ok("db_read_cell_value", Json{{"profileId", id},
                                                       {"handle", result["cellHandles"][0][i]},
                                                       {"offset", 0},
                                                       {"limit", 1}});
      EXPECT_EQ(chunk["totalSize"], c.values[i].size()) << i;
      EXPECT_EQ(chunk["sha256"], text::sha256_hex(c.values[i])) << i;
    }
  }
}

TEST_F(StatementCommands, CellValuesAreReadAndSavedByTheirWindow) {
  const std::string id = connect(DbEngine::Sqlite);
  std::string text;
  for (int i = 0; i < 17000; ++i) text += "é";
  const Json result = run(id, "SELECT '" + text + "', x'010203'");
  const std::string long_handle = result["cellHandles"][0][0].get<std::string>();
  const std::string blob_handle = result["cellHandles"][0][1].get<std::string>();

  std::string read;
  std::uint64_t offset = 0;
  for (bool complete = false; !complete;) {
    const Json chunk = ok("db_read_cell_value",
                          Json{{"profileId", id}, {"handle", long_handle}, {"offset", offset}, {"limit", 10001}});
    read += chunk["data"].get<std::string>();
    offset = chunk["nextOffset"];
    complete = chunk["complete"];
    EXPECT_EQ(chunk["totalSize"], 34000);
  }
  EXPECT_EQ(read, text);
  EXPECT_EQ(ok("db_read_cell_value", Json{{"profileId", id}, {"handle", blob_handle}, {"offset", 0}, {"limit", 9}})
                .dump()
                .substr(0, 52),
            R"({"data":"AQID","encoding":"base64","binary":true,"to)");
  EXPECT_EQ(error("db_read_cell_value", Json{{"profileId", id}, {"handle", blob_handle}, {"offset", 0}, {"limit", 9}},
                  "workspace-1")["kind"],
            "not_found");
  EXPECT_FALSE(call("db_read_cell_value", Json{{"profileId", id}, {"handle", blob_handle}, {"offset", -1}, {"limit", 9}})
                   .ok);

  const auto target = dir_ / "saved.bin";
  EXPECT_EQ(ok("db_save_cell_value", Json{{"profileId", id}, {"handle", blob_handle}, {"path", target.string()}}),
            nullptr);
  EXPECT_EQ(test::read_file(target), std::string("\x01\x02\x03", 3));
}

// A result whose long values add up past the store's byte budget: every
// cell is cut, only the newest values stay readable, the oldest answer as
// gone, and the connection whose buffers held those rows is not kept idle.
TEST_F(StatementCommands, LongValuesPastTheByteBudgetEvictTheOldestAndTheirConnectionCloses) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = connect(DbEngine::Postgres);
  constexpr std::size_t kValueBytes = 10u << 20;
  constexpr std::size_t kRows = 14;
  constexpr std::size_t kKept = kCellValueMaxBytes / kValueBytes;  // the newest that fit together
  const std::string sql = "SELECT g::int4, repeat('y', " + std::to_string(kValueBytes) +
                          "), pg_backend_pid()::int4 FROM generate_series(1, " + std::to_string(kRows) + ") g";
  const Json result = run(id, sql);
  ASSERT_EQ(result["rows"].size(), kRows);
  const std::string cut = std::string(kCellTextLimit, 'y') + std::string(kCellTruncationMark);
  for (std::size_t row = 0; row < kRows; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(result["rows"][row][1], cut);
    const Json args{{"profileId", id}, {"handle", result["cellHandles"][row][1]}, {"offset", 0}, {"limit", 4}};
    if (row < kRows - kKept) {
      const Json gone = error("db_read_cell_value", args);
      EXPECT_EQ(gone["kind"], "not_found");
      EXPECT_EQ(gone["message"], "\"valor completo da célula\" não foi encontrado.");
    } else {
      const Json chunk = ok("db_read_cell_value", args);
      EXPECT_EQ(chunk["data"], "yyyy");
      EXPECT_EQ(chunk["totalSize"], kValueBytes);
    }
  }
  EXPECT_EQ(manager().cell_values.size(), kKept);
  // The connection that carried the long rows is closed instead of idling
  // with their buffers; one that served small reads stays in the pool.
  const auto alive = [&](const Json& pid) {
    return scalar(id, "SELECT count(*)::int4 FROM pg_stat_activity WHERE pid = " + pid.get<std::string>());
  };
  EXPECT_TRUE(eventually([&] { return alive(result["rows"][0][2]) == "0"; }));
  // Which pooled connection serves a read is the pool's choice (it may be
  // refilling after the eviction), so only its survival is checked.
  const Json small = scalar(id, "SELECT pg_backend_pid()::int4");
  EXPECT_EQ(scalar(id, "SELECT 1::int4"), "1");
  EXPECT_EQ(alive(small), "1");
}

TEST_F(StatementCommands, ExecutionRecordsItsSpans) {
  const std::string id = connect(DbEngine::Sqlite);
  performance().reset();
  run(id, "SELECT 1 AS a, 2 AS b");
  EXPECT_FALSE(failure(id, "SELECT * FROM no_such_table").empty());
  std::map<std::string, std::uint64_t> samples;
  for (const auto& span : performance().snapshot()) samples[span.span] = span.count;
  EXPECT_EQ(samples["db.query.classify"], 2u);
  EXPECT_EQ(samples["db.query.server"], 2u);
  EXPECT_EQ(samples["db.fetch.page"], 1u);
  EXPECT_EQ(samples["db.first_row"], 1u);
  EXPECT_EQ(samples["db.serialize"], 1u);
  EXPECT_EQ(samples["db.pool.wait"], 2u);
}


// Rows wait for the end of the read as grid cells: a long value is kept once,
// in the store, as its row arrives, not in every row read so far.
TEST(StatementReads, LongValuesAreKeptOnlyInTheStoreWhileTheReadGoesOn) {
  test::TempDir dir;
  constexpr std::size_t kRows = 40;
  constexpr std::size_t kValueBytes = 200000;
  const std::string series = std::to_string(kRows);
  const std::string length = std::to_string(kValueBytes);
  const struct {
    DbEngine engine;
    std::string sql;
  } cases[] = {
      {DbEngine::Postgres, "SELECT g::int4, repeat('y', " + length + "), NULL::text FROM generate_series(1, " + series + ") g"},
      {DbEngine::Mysql, "SELECT seq, REPEAT('y', " + length + "), NULL FROM seq_1_to_" + series},
      {DbEngine::Sqlite, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + series +
                             ") SELECT x, replace(hex(zeroblob(" + std::to_string(kValueBytes / 2) +
                             ")), '0', 'y'), NULL FROM c"},
  };
  for (const auto& c : cases) {
    QV_REQUIRE_ENGINE(c.engine);
    SCOPED_TRACE(test::db_engine_name(c.engine));
    test::write_file(dir / "long.db", "");
    const std::shared_ptr<DbDriverConnection> connection = test::open_connection(
        c.engine == DbEngine::Sqlite ? test::sqlite_settings((dir / "long.db").string()) : test::server_settings(c.engine));
    const auto manager = create_database_manager(std::make_shared<PerformanceRecorder>());
    const CancellationToken stop;
    DbStreamedRows streamed = read_rows(*manager, kKey, *connection, c.sql, kRows, stop);
    ASSERT_EQ(streamed.fetched.rows.size(), kRows);
    // Every long value is in the store already, and no waiting row holds
    // more of it than the grid shows.
    EXPECT_EQ(manager->cell_values.size(), kRows);
    for (const auto& row : streamed.fetched.rows) {
      ASSERT_EQ(row.size(), 3u);
      std::size_t held = 0;
      for (const auto& display : row.display) held += display ? display->size() : 0;
      for (const DbRawCell& cell : row.raw) held += cell.bytes.size() + (cell.display ? cell.display->size() : 0);
      EXPECT_LE(held, kCellTextLimit + kCellTruncationMark.size() + 8);
    }
    const DbQueryResult result = decode_fetched_rows(*manager, kKey, std::move(streamed));
    ASSERT_EQ(result.rows.size(), kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      EXPECT_EQ(result.rows[i][0], std::to_string(i + 1));
      EXPECT_EQ(result.rows[i][1], std::string(kCellTextLimit, 'y') + std::string(kCellTruncationMark));
      EXPECT_EQ(result.rows[i][2], std::nullopt);
      EXPECT_EQ(result.cell_handles[i][2], std::nullopt);
      ASSERT_TRUE(result.cell_handles[i][1]);
      const DbCellValueChunk chunk = manager->cell_values.read_chunk(kKey, *result.cell_handles[i][1], kValueBytes - 3, 10);
      EXPECT_EQ(chunk.data, "yyy");
      EXPECT_EQ(chunk.total_size, kValueBytes);
    }
    EXPECT_EQ(manager->cell_values.size(), kRows);
  }
}

// A read's text names what it reads anew on every run: a table created
// later in a schema searched before the one first read (the session's
// temporary tables come first) is the one read from then on.
TEST(StatementReads, ARepeatedReadFindsATableThatShadowsTheOneItReadBefore) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::shared_ptr<DbDriverConnection> connection = test::open_connection(test::server_settings(DbEngine::Postgres));
  const std::string table = "i28_shadowed_" + std::to_string(::getpid());
  execute_statement(*connection, "DROP TABLE IF EXISTS public." + table);
  execute_statement(*connection, "CREATE TABLE public." + table + " (v text)");
  execute_statement(*connection, "INSERT INTO public." + table + " VALUES ('public')");
  // The session's schema of temporary tables exists before the reads.
  execute_statement(*connection, "CREATE TEMPORARY TABLE i28_other (v int)");
  const auto manager = create_database_manager(std::make_shared<PerformanceRecorder>());
  const CancellationToken stop;
  const std::string sql = "SELECT v FROM " + table;
  const auto read = [&] {
    const DbQueryResult result = decode_fetched_rows(*manager, kKey, read_rows(*manager, kKey, *connection, sql, 10, stop));
    return result.rows.empty() ? std::optional<std::string>("no row") : result.rows[0][0];
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read(), "public");
  execute_statement(*connection, "CREATE TEMPORARY TABLE " + table + " (v text)");
  execute_statement(*connection, "INSERT INTO pg_temp." + table + " VALUES ('temporary')");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(read(), "temporary");
  execute_statement(*connection, "DROP TABLE public." + table);
}

// A MariaDB connection whose server answers every prepare with `code`, as
// it answers 1295 for what its binary protocol cannot run; the rest reaches
// the real connection.
class PrepareRefusedConnection final : public DbDriverConnection {
 public:
  PrepareRefusedConnection(std::shared_ptr<DbDriverConnection> real, std::string code)
      : real_(std::move(real)), code_(std::move(code)) {}

  int text_queries = 0;

  DbEngine engine() const override { return real_->engine(); }
  std::unique_ptr<DbRows> query(std::string_view, std::span<const DbParam>, const CancellationToken*) override {
    throw DbError(DbServerError{"This command is not supported in the prepared statement protocol yet", code_, "HY000",
                                std::nullopt});
  }
  std::unique_ptr<DbRows> query_text(std::string_view sql, const CancellationToken* cancel) override {
    ++text_queries;
    return real_->query_text(sql, cancel);
  }
  void execute_within(std::string_view sql, DbDeadline deadline) override { real_->execute_within(sql, deadline); }
  DbTransactionState transaction_state() const override { return real_->transaction_state(); }
  bool autocommit() const override { return real_->autocommit(); }
  bool is_broken() const override { return real_->is_broken(); }
  bool session_intact() const override { return real_->session_intact(); }
  SqlDialect sql_dialect() const override { return real_->sql_dialect(); }
  void cancel() override { real_->cancel(); }
  bool settle_cancels(DbDeadline deadline) override { return real_->settle_cancels(deadline); }

 private:
  std::shared_ptr<DbDriverConnection> real_;
  std::string code_;
};

// MariaDB 10.11 prepares every read the classifier sends the prepared way, so
// the server's refusal is played by the connection above.
TEST(StatementReads, ReadsMariadbCannotPrepareGoThroughTheTextProtocolWithTheSameCells) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  const std::shared_ptr<DbDriverConnection> real = test::open_connection(test::server_settings(DbEngine::Mysql));
  // Session-local, so parallel runs never meet it.
  real->query_text(
      "CREATE TEMPORARY TABLE i28_text_cells (d DOUBLE, f FLOAT, i INT, u BIGINT UNSIGNED, b BIT(8), vj VARBINARY(10), "
      "vb VARBINARY(10), dec1 DECIMAL(5,2), dt DATETIME(3), ts TIMESTAMP NULL, d0 DATE, zd DATE, flag TINYINT(1), "
      "t VARCHAR(20) COLLATE utf8mb4_bin, e ENUM('calm','busy'), y YEAR, tm TIME, j JSON, nul INT)");
  real->query_text(
      "INSERT INTO i28_text_cells VALUES (3.141592653589793, 0.1, -42, 18446744073709551615, b'00000101', '[1,2]', "
      "x'00ff', 1.50, '2024-05-01 13:45:00.250', '2024-05-01 13:45:00', '2024-02-29', '0000-00-00', 1, 'bin text', 'busy', 2024, "
      "'-01:30:00', JSON_OBJECT('b', 1, 'a', JSON_ARRAY(true, null)), NULL)");
  const std::string sql = "SELECT * FROM i28_text_cells";
  const auto manager = create_database_manager(std::make_shared<PerformanceRecorder>());
  const CancellationToken stop;

  DbStreamedRows prepared = read_rows(*manager, kKey, *real, sql, 10, stop);
  ASSERT_FALSE(prepared.fetched.text_protocol);
  PrepareRefusedConnection refusing(real, "1295");
  DbStreamedRows text = read_rows(*manager, kKey, refusing, sql, 10, stop);
  EXPECT_TRUE(text.fetched.text_protocol);
  EXPECT_EQ(refusing.text_queries, 1);

  const DbQueryResult by_prepare = decode_fetched_rows(*manager, kKey, std::move(prepared));
  const DbQueryResult by_text = decode_fetched_rows(*manager, kKey, std::move(text));
  EXPECT_EQ(by_text.columns, by_prepare.columns);
  EXPECT_EQ(by_text.column_types, by_prepare.column_types);
  ASSERT_EQ(by_text.rows.size(), 1u);
  ASSERT_EQ(by_prepare.rows.size(), 1u);
  for (std::size_t i = 0; i < by_prepare.columns.size(); ++i) {
    SCOPED_TRACE(by_prepare.columns[i]);
    EXPECT_EQ(by_text.cell_handles[0][i].has_value(), by_prepare.cell_handles[0][i].has_value());
    if (by_prepare.columns[i] == "zd") {
      // A zero date arrives empty in binary rows (NULL) and as text that is
      // no date in text rows.
      EXPECT_EQ(by_prepare.rows[0][i], std::nullopt);
      EXPECT_EQ(by_text.rows[0][i], std::string(kUnsupportedCellMark));
    } else {
      EXPECT_EQ(by_text.rows[0][i], by_prepare.rows[0][i]);
    }
  }

  // The row limit stops a text-protocol read on the server as well, and the
  // connection serves the next statement.
  const DbStreamedRows limited = read_rows(*manager, kKey, refusing, "SELECT seq FROM seq_1_to_100000000", 100, stop);
  EXPECT_TRUE(limited.truncated);
  EXPECT_EQ(limited.fetched.rows.size(), 100u);
  EXPECT_EQ(query_first_text(*real, "SELECT 7"), "7");

  // Any other refusal is the statement's own failure, never retried as text.
  PrepareRefusedConnection failing(real, "1064");
  EXPECT_THROW(read_rows(*manager, kKey, failing, sql, 10, stop), AppError);
  EXPECT_EQ(failing.text_queries, 0);
}

}  // namespace
}  // namespace qv
