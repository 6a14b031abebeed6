// Transaction sessions through the commands on the PostgreSQL and MariaDB
// test servers and on SQLite files: begin, statements inside, commit,
// rollback and status, checked from a second connection (the same profile
// connected in another window); the registry's rules; failed sessions;
// cancellation and the time limit; the server's own transaction state; and
// sessions ended by disconnecting or deleting the profile.
#include <fstream>
#include <regex>
#include <thread>

#include "database/transactions.h"
#include "db_app_fixture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The kernel's name of a thread of this process.
std::string kernel_thread_name(const std::string& prefix) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) return name;
  }
  return "";
}

class TransactionCommands : public test::DbAppFixture {
 protected:
  Json profile_args(const std::string& id, const std::string& transaction_id) {
    return Json{{"profileId", id}, {"transactionId", transaction_id}};
  }
  Json begin(const std::string& id, const std::string& transaction_id, const std::string& window = "main") {
    return ok("db_begin_transaction", profile_args(id, transaction_id), window);
  }
  std::string begin_refusal(const std::string& id, const std::string& transaction_id,
                            const std::string& window = "main") {
    return error("db_begin_transaction", profile_args(id, transaction_id), window).value("message", "");
  }
  Json end(const std::string& command, const std::string& id, const std::string& transaction_id,
           const std::string& window = "main") {
    return call(command, profile_args(id, transaction_id), window).value;
  }
  Json status(const std::string& id, const std::string& window = "main") {
    return ok("db_transaction_status", Json{{"profileId", id}}, window);
  }
  Json statement_args(const std::string& id, const std::string& sql, const std::optional<std::string>& transaction_id) {
    Json out{{"profileId", id}, {"executionId", "x" + std::to_string(++executions_)}, {"sql", sql},
             {"confirmed", true}};
    if (transaction_id) out["transactionId"] = *transaction_id;
    return out;
  }
  // A statement that must succeed, inside the session when given its id.
  Json run(const std::string& id, const std::string& sql, const std::optional<std::string>& transaction_id = {},
           const std::string& window = "main") {
    const Json outcome = ok("db_execute", statement_args(id, sql, transaction_id), window);
    EXPECT_EQ(outcome["status"], "succeeded") << sql;
    return outcome["result"];
  }
  Json run_error(const std::string& id, const std::string& sql, const std::optional<std::string>& transaction_id) {
    return error("db_execute", statement_args(id, sql, transaction_id));
  }
  // The first cell of a read on the pool of `window`.
  Json scalar(const std::string& id, const std::string& sql, const std::string& window) {
    const Json result = run(id, sql, std::nullopt, window);
    return result["rows"].empty() ? Json("no row") : result["rows"][0][0];
  }
  std::shared_ptr<DbTransactionHandle> handle_of(const std::string& id, const std::string& window = "main") {
    return find_transaction_session(manager(), database_connection_key(window, id));
  }
  // A connected profile with an empty table `table` (one int column `n`),
  // also connected in the second window, which plays the other user.
  std::string connect_with_table(DbEngine engine, const std::string& table) {
    const std::string id = connect(engine, Json::object(), table + ".db");
    EXPECT_TRUE(ok("db_connect", Json{{"profileId", id}}, "workspace-1").is_object());
    run(id, "DROP TABLE IF EXISTS " + table);
    run(id, "CREATE TABLE " + table + " (n int)");
    return id;
  }

  int executions_ = 0;
};

TEST_F(TransactionCommands, CommitShowsTheWorkAndRollbackDropsIt) {
  for (const DbEngine engine : test::kAllDbEngines) {
    QV_REQUIRE_ENGINE(engine);
    SCOPED_TRACE(test::db_engine_name(engine));
    const std::string id = connect_with_table(engine, "i30_life");
    const std::string count = "SELECT count(*) FROM i30_life";

    const Json session = begin(id, "tx-2025-0001");
    EXPECT_EQ(session.size(), 4u);
    EXPECT_EQ(session.begin().key(), "transactionId");
    EXPECT_EQ(session["transactionId"], "tx-2025-0001");
    EXPECT_EQ(session["status"], "active");
    EXPECT_EQ(session["database"], ok("db_connection_info", Json{{"profileId", id}})["database"]);
    EXPECT_TRUE(std::regex_match(session["startedAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")));
    EXPECT_EQ(status(id), session);
    EXPECT_EQ(status(id, "workspace-1"), nullptr);
    ASSERT_TRUE(handle_of(id));
    EXPECT_EQ(handle_of(id)->worker.name(), "db-transaction-tx-2025-");
    EXPECT_EQ(kernel_thread_name("db-transaction-"), "db-transaction-");

    EXPECT_EQ(run(id, "INSERT INTO i30_life VALUES (1), (2)", "tx-2025-0001")["affectedRows"], 2);
    EXPECT_EQ(run(id, "SELECT n FROM i30_life ORDER BY n", "tx-2025-0001")["rows"].size(), 2u);
    EXPECT_EQ(scalar(id, count, "workspace-1"), "0");
    // Another window has no session to end.
    EXPECT_EQ(end("db_commit_transaction", id, "tx-2025-0001", "workspace-1")["message"],
              "Não há transação ativa nesta conexão.");
    const auto generation = [&] {
      return manager().metadata_generations.read([&](const auto& generations) {
        const auto found = generations.find(database_connection_key("main", id));
        return found == generations.end() ? std::uint64_t{0} : found->second;
      });
    };
    const std::uint64_t before_commit = generation();
    EXPECT_EQ(end("db_commit_transaction", id, "tx-2025-0001"), nullptr);
    EXPECT_EQ(status(id), nullptr);
    EXPECT_EQ(scalar(id, count, "workspace-1"), "2");
    // A commit makes the catalog be read again; a rollback does not.
    EXPECT_EQ(generation(), before_commit + 1);

    begin(id, "abc");
    EXPECT_EQ(handle_of(id)->worker.name(), "db-transaction-abc");
    run(id, "DELETE FROM i30_life WHERE n = 1", "abc");
    EXPECT_EQ(end("db_rollback_transaction", id, "abc"), nullptr);
    EXPECT_EQ(generation(), before_commit + 1);
    EXPECT_EQ(scalar(id, count, "workspace-1"), "2");
    EXPECT_EQ(end("db_rollback_transaction", id, "abc")["message"], "Não há transação ativa nesta conexão.");
  }
}

TEST_F(TransactionCommands, TheRegistryRefusesInItsOrder) {
  const std::string id = connect(DbEngine::Sqlite);
  const std::string unconnected = create_db_profile(DbEngine::Sqlite);
  const std::string invalid = "Identificador de execução inválido.";
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a b"), std::string("tx-é")}) {
    EXPECT_EQ(begin_refusal(unconnected, bad), invalid);
    EXPECT_EQ(end("db_commit_transaction", id, bad)["message"], invalid);
    EXPECT_EQ(end("db_rollback_transaction", id, bad)["message"], invalid);
  }
  EXPECT_EQ(begin_refusal(unconnected, "t1"), "Conecte este perfil de banco de dados antes de usá-lo.");
  // Connected in another window only: still not connected here.
  EXPECT_TRUE(ok("db_connect", Json{{"profileId", unconnected}}, "workspace-1").is_object());
  EXPECT_EQ(begin_refusal(unconnected, "t1"), "Conecte este perfil de banco de dados antes de usá-lo.");
  EXPECT_EQ(status(unconnected), nullptr);

  const std::string long_id(128, 'a');
  begin(id, long_id);
  EXPECT_EQ(begin_refusal(id, "t2"),
            "Já existe uma transação ativa nesta conexão. Confirme ou reverta antes de iniciar outra.");
  EXPECT_EQ(end("db_commit_transaction", id, "t2")["message"], "A transação informada não pertence à sessão ativa.");
  EXPECT_EQ(end("db_rollback_transaction", id, "t2")["message"],
            "A transação informada não pertence à sessão ativa.");
  EXPECT_EQ(status(id)["transactionId"], long_id);
  // The same profile in the second window holds a session of its own.
  EXPECT_EQ(begin(unconnected, long_id, "workspace-1")["status"], "active");

  // Sessions of other connections count towards the limit of 16.
  std::vector<DbConnectionKey> fillers;
  manager().transactions->write([&](auto& sessions) {
    for (int i = 0; sessions.size() < kDbMaxTransactionSessions; ++i) {
      fillers.push_back(database_connection_key("filler", std::to_string(i)));
      auto handle = std::make_shared<DbTransactionHandle>();
      handle->session = std::make_shared<FifoRwGuarded<DbTransactionSession>>();
      handle->requests = std::make_shared<Channel<DbTransactionRequest>>(kDbTransactionQueueCapacity);
      sessions[fillers.back()] = std::move(handle);
    }
    return 0;
  });
  const std::string other = connect(DbEngine::Sqlite, Json::object(), "other.db");
  EXPECT_EQ(begin_refusal(other, "t3"),
            "O limite de 16 transações simultâneas foi atingido. Finalize uma sessão antes de iniciar outra.");
  // The duplicate test comes first.
  EXPECT_EQ(begin_refusal(id, "t3"),
            "Já existe uma transação ativa nesta conexão. Confirme ou reverta antes de iniciar outra.");
  manager().transactions->write([&](auto& sessions) {
    for (const DbConnectionKey& key : fillers) sessions.erase(key);
    return 0;
  });
  EXPECT_EQ(begin(other, "t3")["status"], "active");
}

TEST_F(TransactionCommands, AFailedSessionTakesOnlyARollback) {
  for (const DbEngine engine : test::kAllDbEngines) {
    QV_REQUIRE_ENGINE(engine);
    SCOPED_TRACE(test::db_engine_name(engine));
    const std::string id = connect_with_table(engine, "i30_fail");
    begin(id, "t1");
    run(id, "INSERT INTO i30_fail VALUES (1)", "t1");
    EXPECT_FALSE(run_error(id, "SELECT * FROM i30_no_such_table", "t1")["message"].get<std::string>().empty());
    EXPECT_EQ(status(id)["status"], "failed");
    EXPECT_EQ(run_error(id, "SELECT 1", "t1")["message"],
              "A transação está em estado de falha. Reverta-a antes de executar outra instrução.");
    EXPECT_EQ(end("db_commit_transaction", id, "t1")["message"],
              "A transação falhou e não pode ser confirmada. Reverta-a antes de continuar.");
    EXPECT_EQ(status(id)["status"], "failed");
    EXPECT_EQ(end("db_rollback_transaction", id, "t1"), nullptr);
    EXPECT_EQ(status(id), nullptr);
    EXPECT_EQ(scalar(id, "SELECT count(*) FROM i30_fail", "workspace-1"), "0");
    // The connection went back to the pool in a clean state.
    EXPECT_EQ(scalar(id, "SELECT count(*) FROM i30_fail", "main"), "0");
  }
}

TEST_F(TransactionCommands, AStatementThatEndsTheServersTransactionIsFollowedByANewOne) {
  const struct {
    DbEngine engine;
    const char* ender;  // ends the transaction on the server
  } cases[] = {
      {DbEngine::Postgres, "END"},
      {DbEngine::Postgres, "ABORT"},
      {DbEngine::Mysql, "CREATE TABLE i30_implicit (n int)"},  // an implicit commit
      {DbEngine::Sqlite, "END"},
  };
  for (const auto& c : cases) {
    QV_REQUIRE_ENGINE(c.engine);
    SCOPED_TRACE(c.ender);
    const std::string id = connect_with_table(c.engine, "i30_reopen");
    if (c.engine == DbEngine::Mysql) run(id, "DROP TABLE IF EXISTS i30_implicit");
    begin(id, "t1");
    run(id, "INSERT INTO i30_reopen VALUES (1)", "t1");
    run(id, c.ender, "t1");
    const std::string before = std::string_view(c.ender) == "ABORT" ? "0" : "1";
    EXPECT_EQ(scalar(id, "SELECT count(*) FROM i30_reopen", "workspace-1"), before);
    // Later statements stay inside a transaction: a rollback undoes them.
    run(id, "INSERT INTO i30_reopen VALUES (2)", "t1");
    EXPECT_EQ(scalar(id, "SELECT count(*) FROM i30_reopen", "workspace-1"), before);
    EXPECT_EQ(status(id)["status"], "active");
    EXPECT_EQ(end("db_rollback_transaction", id, "t1"), nullptr);
    EXPECT_EQ(scalar(id, "SELECT count(*) FROM i30_reopen", "workspace-1"), before);
    if (c.engine == DbEngine::Mysql) run(id, "DROP TABLE i30_implicit");
    ok("db_disconnect", Json{{"profileId", id}}, "workspace-1");
  }
}

TEST_F(TransactionCommands, CancelAndTheTimeLimitStopTheStatementAndFailTheSession) {
  const struct {
    DbEngine engine;
    const char* slow;
  } cases[] = {
      {DbEngine::Postgres, "SELECT pg_sleep(30)"},
      {DbEngine::Mysql, "SELECT SLEEP(30)"},
      {DbEngine::Sqlite,
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000000) SELECT count(*) FROM c"},
  };
  for (const auto& c : cases) {
    QV_REQUIRE_ENGINE(c.engine);
    SCOPED_TRACE(test::db_engine_name(c.engine));
    const std::string id = connect_with_table(c.engine, "i30_cancel");
    begin(id, "t1");
    run(id, "INSERT INTO i30_cancel VALUES (1)", "t1");
    const Json call_args = statement_args(id, c.slow, "t1");
    auto pending = start("db_execute", call_args);
    const Json cancel{{"profileId", id}, {"executionId", call_args["executionId"]}};
    ASSERT_TRUE(eventually([&] { return ok("db_cancel_query", cancel) == true; }));
    const test::CallAnswer answer = pending.get();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["status"], "canceled");
    EXPECT_EQ(status(id)["status"], "failed");
    // The pinned connection still serves the rollback.
    EXPECT_EQ(end("db_rollback_transaction", id, "t1"), nullptr);
    EXPECT_EQ(scalar(id, "SELECT count(*) FROM i30_cancel", "workspace-1"), "0");

    begin(id, "t2");
    override_wait("db.query.time_limit", 300ms);
    const Json late = run_error(id, c.slow, "t2");
    override_wait("db.query.time_limit", std::nullopt);
    EXPECT_EQ(late["kind"], "timeout");
    EXPECT_EQ(late["message"], "O servidor não respondeu a tempo.");
    EXPECT_EQ(status(id)["status"], "failed");
    EXPECT_EQ(end("db_rollback_transaction", id, "t2"), nullptr);
    EXPECT_EQ(scalar(id, "SELECT 1", "main"), "1");
  }
}

TEST_F(TransactionCommands, DisconnectAndProfileChangesRollBackAndReleaseLocks) {
  for (const DbEngine engine : {DbEngine::Postgres, DbEngine::Mysql}) {
    QV_REQUIRE_ENGINE(engine);
    SCOPED_TRACE(test::db_engine_name(engine));
    const std::string id = connect_with_table(engine, "i30_locks");
    run(id, "INSERT INTO i30_locks VALUES (1)");
    for (const char* ending : {"db_disconnect", "delete_profile"}) {
      SCOPED_TRACE(ending);
      const std::string owner = create_db_profile(engine);
      ASSERT_TRUE(ok("db_connect", Json{{"profileId", owner}}).is_object());
      begin(owner, "t1");
      run(owner, "UPDATE i30_locks SET n = n + 1", "t1");
      EXPECT_EQ(scalar(id, "SELECT n FROM i30_locks", "workspace-1"), "1");
      if (std::string_view(ending) == "db_disconnect") {
        EXPECT_EQ(ok("db_disconnect", Json{{"profileId", owner}}), nullptr);
      } else {
        ok("delete_profile", Json{{"id", owner}});
      }
      EXPECT_EQ(status(owner), nullptr);
      // The row lock is gone: another connection's write does not wait.
      EXPECT_EQ(run(id, "UPDATE i30_locks SET n = 5", std::nullopt, "workspace-1")["affectedRows"], 1);
      EXPECT_EQ(run(id, "UPDATE i30_locks SET n = 1", std::nullopt, "workspace-1")["affectedRows"], 1);
    }
    // A reconnect is refused while the window's session is open.
    begin(id, "t2");
    EXPECT_EQ(error("db_connect", Json{{"profileId", id}})["message"],
              "Finalize a transação ativa antes de reconectar ou trocar o banco.");
    EXPECT_EQ(end("db_rollback_transaction", id, "t2"), nullptr);
  }
}

TEST_F(TransactionCommands, SessionSettingsDoNotLeakIntoThePool) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = connect(DbEngine::Postgres);
  begin(id, "t1");
  run(id, "SET statement_timeout = 1234", "t1");
  EXPECT_EQ(end("db_commit_transaction", id, "t1"), nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(scalar(id, "SHOW statement_timeout", "main"), "0");
}

TEST_F(TransactionCommands, ClosingTheWindowRollsBackItsSession) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = connect_with_table(DbEngine::Postgres, "i30_window");
  run(id, "INSERT INTO i30_window VALUES (1)");
  begin(id, "t1", "workspace-1");
  EXPECT_EQ(run(id, "UPDATE i30_window SET n = 2", "t1", "workspace-1")["affectedRows"], 1);
  on_main([&] { host_.close_window("workspace-1"); });
  EXPECT_TRUE(eventually([&] { return !handle_of(id, "workspace-1"); }));
  EXPECT_EQ(run(id, "UPDATE i30_window SET n = n + 10")["affectedRows"], 1);
  EXPECT_EQ(scalar(id, "SELECT n FROM i30_window", "main"), "11");
}

}  // namespace
}  // namespace qv
