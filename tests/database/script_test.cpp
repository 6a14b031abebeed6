// Scripts through the commands: the plan for review, runs with their
// progress events, failures and cancellation that skip the rest, the guards
// before anything runs, and transactions that a script leaves open, which
// continue as sessions, on the test servers and on SQLite files.
#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "database/transactions.h"
#include "db_app_fixture.h"
#include "text/uuid.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class ScriptCommands : public test::DbAppFixture {
 protected:
  Json script_args(const std::string& id, const std::string& sql, Json extra = Json::object()) {
    Json out{{"profileId", id}, {"executionId", "s" + std::to_string(++runs_)}, {"sql", sql}};
    for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
    return out;
  }
  Json run_script(const std::string& id, const std::string& sql, Json extra = Json{{"confirmed", true}}) {
    return ok("db_execute_script", script_args(id, sql, std::move(extra)));
  }
  std::string refusal(const std::string& id, const std::string& sql, Json extra = Json{{"confirmed", true}}) {
    return error("db_execute_script", script_args(id, sql, std::move(extra))).value("message", "");
  }
  static std::vector<std::string> statuses(const Json& result) {
    std::vector<std::string> out;
    for (const Json& entry : result["statements"]) out.push_back(entry["status"].get<std::string>());
    return out;
  }
  // The statement indexes of the progress events of one run.
  std::vector<std::uint64_t> progress_of(const std::string& execution_id) {
    std::vector<std::uint64_t> out;
    for (const auto& event : events("database-script://progress")) {
      if (event.payload["executionId"] != execution_id) continue;
      EXPECT_EQ(event.payload["status"], "running");
      out.push_back(event.payload["statementIndex"].get<std::uint64_t>());
    }
    return out;
  }
  // The first cell of a read on the second window's pool.
  Json elsewhere(const std::string& id, const std::string& sql) {
    const Json outcome = ok("db_execute", Json{{"profileId", id}, {"executionId", "r" + std::to_string(++runs_)},
                                               {"sql", sql}},
                            "workspace-1");
    return outcome["result"]["rows"][0][0];
  }
  std::string connect_both(DbEngine engine, const std::string& table) {
    const std::string id = connect(engine, Json::object(), table + ".db");
    EXPECT_TRUE(ok("db_connect", Json{{"profileId", id}}, "workspace-1").is_object());
    EXPECT_EQ(run_script(id, "DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table + " (n int);")["status"],
              "succeeded");
    return id;
  }

  int runs_ = 0;
};

TEST_F(ScriptCommands, PrepareAnswersThePlanOrTheRulesMessage) {
  const std::string head =
      R"({"statementCount":2,"readsOnly":false,"hasWrites":true,"dangerous":true,"transactionControl":0,)"
      R"("parseMs":0,"classifyMs":0,"statements":[{"index":1,)";
  EXPECT_EQ(ok("db_prepare_script", Json{{"sql", "SELECT 1;\nDELETE FROM t"}}).dump().substr(0, head.size()), head);
  const Json plan = ok("db_prepare_script", Json{{"sql", "SELECT 1;\nSELECT 2"}});
  EXPECT_EQ(plan["statements"][1].dump(),
            R"({"index":2,"startOffset":10,"endOffset":18,"startLine":2,"startColumn":1,"endLine":2,"endColumn":9,)"
            R"("classification":{"readsOnly":true,"dangerous":false,"statement":"select"}})");
  const Json refused = error("db_prepare_script", Json{{"sql", "  "}});
  EXPECT_EQ(refused.dump(), R"({"kind":"validation","message":"Escreva um script SQL para executar.","suggestion":null})");
  EXPECT_FALSE(call("db_prepare_script", Json::object()).ok);
}

TEST_F(ScriptCommands, RunsStatementsInOrderAndSkipsAfterAFailure) {
  for (const DbEngine engine : test::kAllDbEngines) {
    QV_REQUIRE_ENGINE(engine);
    SCOPED_TRACE(test::db_engine_name(engine));
    const std::string id = connect_both(engine, "i30_script");
    const Json args = script_args(id, "INSERT INTO i30_script VALUES (1);\nSELECT n FROM i30_script;\nSELECT 2",
                                  Json{{"confirmed", true}, {"maxRows", 0}});
    const Json passed = ok("db_execute_script", args);
    EXPECT_EQ(passed["status"], "succeeded");
    EXPECT_EQ(statuses(passed), (std::vector<std::string>{"passed", "passed", "passed"}));
    EXPECT_EQ(passed["statements"][0]["result"]["affectedRows"], 1);
    EXPECT_EQ(passed["statements"][1]["result"]["rows"].size(), 1u);  // maxRows 0 keeps one row
    EXPECT_EQ(passed["transaction"], nullptr);
    EXPECT_EQ(passed["plan"]["statementCount"], 3);
    EXPECT_EQ(progress_of(args["executionId"]), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(elsewhere(id, "SELECT count(*) FROM i30_script"), "1");

    const Json failing =
        ok("db_execute_script", script_args(id, "INSERT INTO i30_script VALUES (2); SELECT * FROM i30_nothing; "
                                                "INSERT INTO i30_script VALUES (3)",
                                            Json{{"confirmed", true}}));
    EXPECT_EQ(failing["status"], "failed");
    EXPECT_EQ(statuses(failing), (std::vector<std::string>{"passed", "failed", "skipped"}));
    EXPECT_TRUE(failing["statements"][1]["error"]["message"].is_string());
    EXPECT_EQ(failing["statements"][2]["elapsedMs"], 0);
    EXPECT_EQ(failing["statements"][2]["result"], nullptr);
    EXPECT_EQ(failing["statements"][2]["error"], nullptr);
    EXPECT_EQ(progress_of(failing["executionId"]), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(elsewhere(id, "SELECT count(*) FROM i30_script"), "2");
  }
}

TEST_F(ScriptCommands, GuardsRefuseBeforeAnythingRuns) {
  const std::string id = connect(DbEngine::Sqlite);
  const std::string read_only = connect(DbEngine::Sqlite, Json{{"dbReadOnly", true}}, "ro.db");
  const struct {
    std::string profile;
    std::string sql;
    Json extra;
    const char* message;
  } cases[] = {
      {id, "", Json::object(), "Escreva um script SQL para executar."},
      {id, "-- nothing", Json::object(), "O script não contém instruções SQL executáveis."},
      {create_db_profile(DbEngine::Sqlite), "SELECT 1", Json::object(),
       "Conecte este perfil de banco de dados antes de usá-lo."},
      {read_only, "CREATE TABLE t (n int)", Json{{"confirmed", true}},
       "O script contém escrita e esta conexão está em modo somente-leitura. Nada foi executado."},
      {id, "CREATE TABLE t (n int)", Json::object(),
       "Revise e confirme todos os comandos de escrita antes de executar o script."},
      {id, "CREATE TABLE t (n int)", Json{{"confirmed", false}},
       "Revise e confirme todos os comandos de escrita antes de executar o script."},
      {id, "SELECT 1", Json{{"executionId", "bad id"}}, "Identificador de execução inválido."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(refusal(c.profile, c.sql, c.extra), c.message);
  }
  EXPECT_TRUE(events("database-script://progress").empty());
  // Reads need no confirmation, also on a read-only connection.
  EXPECT_EQ(run_script(read_only, "SELECT 1; SELECT 2", Json::object())["status"], "succeeded");

  // A session on the connection blocks scripts.
  ok("db_begin_transaction", Json{{"profileId", id}, {"transactionId", "t1"}});
  EXPECT_EQ(refusal(id, "SELECT 1"),
            "Finalize a transação ativa antes de executar um script. Instruções individuais continuam disponíveis "
            "dentro da transação.");
  ok("db_rollback_transaction", Json{{"profileId", id}, {"transactionId", "t1"}});
}

TEST_F(ScriptCommands, TheServerDecidesWhetherATransactionStaysOpen) {
  for (const DbEngine engine : test::kAllDbEngines) {
    QV_REQUIRE_ENGINE(engine);
    SCOPED_TRACE(test::db_engine_name(engine));
    const std::string id = connect_both(engine, "i30_keep");
    const std::string count = "SELECT count(*) FROM i30_keep";

    // Left open: kept as an active session, invisible elsewhere until committed.
    const Json kept = run_script(id, "BEGIN; INSERT INTO i30_keep VALUES (1);");
    EXPECT_EQ(kept["status"], "succeeded");
    EXPECT_EQ(statuses(kept), (std::vector<std::string>{"passed", "passed"}));
    EXPECT_EQ(kept["statements"][0]["result"]["affectedRows"], 0);
    ASSERT_TRUE(kept["transaction"].is_object());
    const std::string transaction_id = kept["transaction"]["transactionId"];
    EXPECT_TRUE(std::regex_match(transaction_id, std::regex("script-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-.*")));
    EXPECT_EQ(kept["transaction"]["status"], "active");
    const auto handle = find_transaction_session(manager(), database_connection_key("main", id));
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->worker.name(), "db-script-transaction-" + transaction_id.substr(0, 8));
    EXPECT_EQ(ok("db_transaction_status", Json{{"profileId", id}})["transactionId"], transaction_id);
    EXPECT_EQ(elsewhere(id, count), "0");
    EXPECT_EQ(refusal(id, "SELECT 1"),
              "Finalize a transação ativa antes de executar um script. Instruções individuais continuam disponíveis "
              "dentro da transação.");
    EXPECT_EQ(ok("db_commit_transaction", Json{{"profileId", id}, {"transactionId", transaction_id}}), nullptr);
    EXPECT_EQ(elsewhere(id, count), "1");

    // A failure inside the transaction keeps it, failed.
    const Json failed = run_script(id, "BEGIN; INSERT INTO i30_keep VALUES (2); SELECT * FROM i30_none; COMMIT;");
    EXPECT_EQ(statuses(failed), (std::vector<std::string>{"passed", "passed", "failed", "skipped"}));
    ASSERT_TRUE(failed["transaction"].is_object());
    EXPECT_EQ(failed["transaction"]["status"], "failed");
    const std::string failed_id = failed["transaction"]["transactionId"];
    EXPECT_EQ(error("db_commit_transaction", Json{{"profileId", id}, {"transactionId", failed_id}})["message"],
              "A transação falhou e não pode ser confirmada. Reverta-a antes de continuar.");
    EXPECT_EQ(ok("db_rollback_transaction", Json{{"profileId", id}, {"transactionId", failed_id}}), nullptr);
    EXPECT_EQ(elsewhere(id, count), "1");

    // The word rules refuse a second BEGIN and a COMMIT without a transaction.
    const Json twice = run_script(id, "BEGIN; BEGIN; SELECT 1");
    EXPECT_EQ(statuses(twice), (std::vector<std::string>{"passed", "failed", "skipped"}));
    EXPECT_EQ(twice["statements"][1]["error"]["message"], "O script tentou iniciar uma segunda transação na mesma sessão.");
    EXPECT_EQ(twice["statements"][1]["elapsedMs"], 0);
    EXPECT_EQ(twice["transaction"]["status"], "failed");
    ok("db_rollback_transaction", Json{{"profileId", id}, {"transactionId", twice["transaction"]["transactionId"]}});
    for (const char* sql : {"COMMIT; SELECT 1", "BEGIN; COMMIT; ROLLBACK"}) {
      SCOPED_TRACE(sql);
      const Json closing = run_script(id, sql);
      EXPECT_EQ(closing["status"], "failed");
      EXPECT_EQ(closing["statements"][closing["statements"][0]["status"] == "failed" ? 0 : 2]["error"]["message"],
                "O script tentou finalizar uma transação que não está ativa.");
      EXPECT_EQ(closing["transaction"], nullptr);
    }

    // Closed by the server, whatever the words: nothing is kept.
    const char* closer = engine == DbEngine::Mysql ? "BEGIN; INSERT INTO i30_keep VALUES (3); COMMIT AND NO CHAIN;"
                                                   : "BEGIN; INSERT INTO i30_keep VALUES (3); END;";
    const Json ended = run_script(id, closer);
    EXPECT_EQ(ended["status"], "succeeded");
    EXPECT_EQ(ended["transaction"], nullptr);
    EXPECT_EQ(elsewhere(id, count), "2");
  }
}

TEST_F(ScriptCommands, SessionSettingsThatKeepATransactionOpenKeepTheSession) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  const std::string id = connect_both(DbEngine::Mysql, "i30_autocommit");
  const Json kept = run_script(id, "SET autocommit = 0; INSERT INTO i30_autocommit VALUES (1);");
  EXPECT_EQ(kept["status"], "succeeded");
  ASSERT_TRUE(kept["transaction"].is_object());
  EXPECT_EQ(elsewhere(id, "SELECT count(*) FROM i30_autocommit"), "0");
  ok("db_commit_transaction", Json{{"profileId", id}, {"transactionId", kept["transaction"]["transactionId"]}});
  EXPECT_EQ(elsewhere(id, "SELECT count(*) FROM i30_autocommit"), "1");
}

// A statement that is not a plain read may change how the session reads the
// rest of the script (ANSI_QUOTES through EXECUTE of a prepared SET): the
// statement after it, planned as a read of a string, runs only while the
// session still reads it so, and writes no file.
TEST_F(ScriptCommands, AReadingChangedMidScriptStopsTheScript) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  const std::string id = connect(DbEngine::Mysql);
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("qv-script-" + text::new_uuid_v4());
  const std::string select = fmt::format("SELECT 1 AS \"\\\", 2 INTO OUTFILE '{}' -- \"\n", file.string());
  for (const std::string& change : {std::string("SET SESSION sql_mode = 'ANSI_QUOTES';\n"),
                                    std::string("PREPARE q FROM 'SET SESSION sql_mode = ''ANSI_QUOTES''';\n"
                                                "EXECUTE q;\n")}) {
    SCOPED_TRACE(change);
    const Json result = run_script(id, change + select);
    std::vector<std::string> expected(result["plan"]["statementCount"].get<std::size_t>() - 1, "passed");
    expected.push_back("failed");
    EXPECT_EQ(statuses(result), expected);
    EXPECT_EQ(result["statements"].back()["error"]["message"],
              "As configurações do servidor que decidem como o SQL é lido mudaram nesta conexão. Conecte o perfil "
              "novamente antes de executar.");
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

TEST_F(ScriptCommands, AHiddenSecondStatementFailsItsStatement) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = connect(DbEngine::Postgres);
  // "#" opens a comment for the splitter but is an operator to PostgreSQL,
  // so the planned statement holds two.
  const Json result = run_script(id, "SELECT 1 # 2; SELECT 3;\nSELECT 4", Json::object());
  EXPECT_EQ(result["plan"]["statementCount"], 1);
  EXPECT_EQ(statuses(result), (std::vector<std::string>{"failed"}));
}

TEST_F(ScriptCommands, CancelStopsTheRunningStatementAndSkipsTheRest) {
  const struct {
    DbEngine engine;
    const char* slow;
  } cases[] = {
      {DbEngine::Postgres, "SELECT pg_sleep(30)"},
      {DbEngine::Mysql, "SELECT SLEEP(30)"},
  };
  for (const auto& c : cases) {
    QV_REQUIRE_ENGINE(c.engine);
    SCOPED_TRACE(test::db_engine_name(c.engine));
    const std::string id = connect_both(c.engine, "i30_cancel_script");
    const Json args =
        script_args(id, std::string("BEGIN; ") + c.slow + "; SELECT 1", Json{{"confirmed", true}});
    auto pending = start("db_execute_script", args);
    const Json cancel{{"profileId", id}, {"executionId", args["executionId"]}};
    ASSERT_TRUE(eventually([&] { return progress_of(args["executionId"]).size() == 2; }));
    ASSERT_TRUE(eventually([&] { return ok("db_cancel_query", cancel) == true; }));
    const test::CallAnswer answer = pending.get();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["status"], "canceled");
    EXPECT_EQ(statuses(answer.value), (std::vector<std::string>{"passed", "canceled", "skipped"}));
    ASSERT_TRUE(answer.value["transaction"].is_object());
    EXPECT_EQ(answer.value["transaction"]["status"], "failed");
    // The kept session's connection still takes its rollback.
    EXPECT_EQ(ok("db_rollback_transaction",
                 Json{{"profileId", id}, {"transactionId", answer.value["transaction"]["transactionId"]}}),
              nullptr);

    override_wait("db.query.time_limit", 300ms);
    const Json late = run_script(id, std::string(c.slow) + "; SELECT 1", Json::object());
    override_wait("db.query.time_limit", std::nullopt);
    EXPECT_EQ(statuses(late), (std::vector<std::string>{"failed", "skipped"}));
    EXPECT_EQ(late["statements"][0]["error"]["kind"], "timeout");
  }
}

TEST_F(ScriptCommands, AScriptWaitsForTheRunBeforeIt) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = connect(DbEngine::Postgres);
  const std::string other = create_db_profile(DbEngine::Postgres);
  ASSERT_TRUE(ok("db_connect", Json{{"profileId", other}}, "workspace-1").is_object());
  const Json first_args = script_args(id, "SELECT pg_sleep(0.5); SELECT 1", Json::object());
  auto first = start("db_execute_script", first_args);
  ASSERT_TRUE(eventually([&] { return !progress_of(first_args["executionId"]).empty(); }));
  const Json second_args = script_args(other, "SELECT 2", Json::object());
  auto second = start("db_execute_script", second_args, "workspace-1");
  EXPECT_TRUE(first.get().ok);
  EXPECT_TRUE(second.get().ok);
  // Every window receives every run's events, in run order.
  std::vector<std::string> order;
  for (const auto& event : events("database-script://progress")) order.push_back(event.payload["executionId"]);
  EXPECT_EQ(order.back(), second_args["executionId"]);
  EXPECT_EQ(order.size(), 3u);
}

}  // namespace
}  // namespace qv
