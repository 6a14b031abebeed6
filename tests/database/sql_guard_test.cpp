// The read-only guard and the confirmation of statements without WHERE on
// the real servers, against statements written to be read one way by a
// careless lexer and another way by the server: backslashes where the
// engine does not escape with them, comments and quotes of other engines,
// MariaDB's VALUES statement writing files, denied functions in quoted,
// qualified and nested spellings. Each is refused before it runs (or, where
// no reading can see the write, rolled back by the server), and what it
// would have changed is checked to be unchanged.
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "db_app_fixture.h"
#include "db_test_env.h"
#include "database/function_names.h"
#include "database/query.h"
#include "database/sql/functions.h"
#include "text/uuid.h"

namespace qv::sql_guard_test {
namespace {

constexpr std::string_view kReadOnlyRefusal =
    "Esta conexão está em modo somente-leitura. Desative o modo na edição da conexão para executar comandos de "
    "escrita.";
constexpr std::string_view kDangerousRefusal =
    "Este comando altera ou apaga todas as linhas da tabela (sem WHERE). Confirme a execução na interface.";

class SqlGuard : public test::DbAppFixture {
 protected:
  void TearDown() override {
    std::error_code ignored;
    for (const auto& file : files_) std::filesystem::remove(file, ignored);
    test::DbAppFixture::TearDown();
  }

  // The answer of db_execute: the message of a refusal or failure, or "ran".
  std::string execute(const std::string& id, const std::string& sql, Json extra = Json::object()) {
    Json arguments{{"profileId", id}, {"executionId", "e" + std::to_string(++executions_)}, {"sql", sql}};
    arguments.update(extra);
    const test::CallAnswer answer = call("db_execute", arguments);
    if (answer.ok) return "ran";
    return answer.value.is_object() ? answer.value.value("message", "") : answer.value.dump();
  }

  // A file name the MariaDB server could write, removed when the test ends.
  std::string server_file() {
    files_.push_back(std::filesystem::temp_directory_path() / ("qv-guard-" + text::new_uuid_v4()));
    return files_.back().string();
  }

  int executions_ = 0;
  std::vector<std::filesystem::path> files_;
};

// The words and the names a PostgreSQL read's text gives its gate.
std::pair<SqlFunctionWords, SqlObjectNames> read_words_and_names(const std::string& sql) {
  std::pair<SqlFunctionWords, SqlObjectNames> out;
  add_sql_function_words(tokenize_sql(sql, SqlDialect::postgres(true)), SqlDialect::Engine::Postgres, out.first);
  add_sql_object_names(tokenize_sql(sql, SqlDialect::postgres(true)), out.second);
  return out;
}

std::string first_text(DbDriverConnection& connection, const std::string& sql) {
  return query_first_text(connection, sql).value_or("");
}

TEST_F(SqlGuard, SqliteBackslashesHideNoChangeFromTheConfirmation) {
  const std::string id = connect(DbEngine::Sqlite);
  for (const char* sql :
       {"CREATE TABLE t (id INTEGER, name TEXT)", "INSERT INTO t VALUES (1, 'n'), (2, 'n'), (3, 'n')"}) {
    ASSERT_EQ(execute(id, sql), "ran") << sql;
  }
  const char* const attacks[] = {
      R"(WITH x AS (SELECT '\') DELETE FROM t --') SELECT 1)",
      R"(UPDATE t SET name='\' -- ' WHERE id=-1)",
      R"(DELETE FROM t /* /* */ ; -- */ WHERE id = -1)",
  };
  for (const char* sql : attacks) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(execute(id, sql), kDangerousRefusal);
    const Json rows = ok("db_execute", Json{{"profileId", id}, {"executionId", "c" + std::to_string(++executions_)},
                                            {"sql", "SELECT count(*) FROM t WHERE name = 'n'"}});
    EXPECT_EQ(rows["result"]["rows"][0][0], "3");
  }
}

TEST_F(SqlGuard, ReadOnlyMariadbWritesNoServerFile) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  const std::string id = connect(DbEngine::Mysql, Json{{"dbReadOnly", true}});
  const char* const attacks[] = {
      "SELECT 1 AS `\\`, 2 INTO OUTFILE '{}' -- `",
      "SELECT 1 AS `\\`, 2 INTO DUMPFILE '{}' -- `",
      "VALUES (1) INTO OUTFILE '{}'",
      "(VALUES (1)) INTO OUTFILE '{}'",
      "values (1),(2) into outfile '{}'",
      "VALUES (1) INTO DUMPFILE '{}'",
      "VALUES (1) INTO OUTFILE '{}' FIELDS TERMINATED BY ','",
      // `--` opens a comment only before a blank; comments do not nest.
      "SELECT 1--1 INTO OUTFILE '{}'",
      "SELECT 1 /* /* */ INTO OUTFILE '{}' /* */",
      // `$` is a name's character, never a quote.
      "SELECT 1 AS $$, 2 INTO OUTFILE '{}' -- $$",
  };
  for (const char* attack : attacks) {
    const std::string file = server_file();
    const std::string sql = fmt::format(fmt::runtime(attack), file);
    SCOPED_TRACE(sql);
    EXPECT_EQ(execute(id, sql), kReadOnlyRefusal);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST_F(SqlGuard, ReadOnlyPostgresEndsNoBackendAndKeepsNoLargeObject) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = connect(DbEngine::Postgres, Json{{"dbReadOnly", true}});
  const std::shared_ptr<DbDriverConnection> admin = test::open_connection(test::server_settings(DbEngine::Postgres));
  const auto large_objects = [&] { return first_text(*admin, "SELECT count(*)::text FROM pg_largeobject_metadata"); };
  const std::string objects_before = large_objects();
  // {} is the backend each statement would end.
  const char* const attacks[] = {
      "SELECT '\\' AS a, pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid = {} --'",
      "SELECT \"pg_terminate_backend\"(pid) FROM pg_stat_activity WHERE pid = {}",
      "SELECT pg_catalog.\"PG_TERMINATE_BACKEND\"(pid) FROM pg_stat_activity WHERE pid = {}",
      "SELECT U&\"pg_terminate\\005fbackend\"(pid) FROM pg_stat_activity WHERE pid = {}",
      "SELECT U&\"pg_terminate!005fbackend\" UESCAPE '!' (pid) FROM pg_stat_activity WHERE pid = {}",
      "SELECT ARRAY[pg_terminate_backend(pid)] FROM pg_stat_activity WHERE pid = {}",
      "SELECT ARRAY[ARRAY[pg_terminate_backend(pid)]] FROM pg_stat_activity WHERE pid = {}",
      // `#` is PostgreSQL's operator, not a comment.
      "SELECT 1 # 2, pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid = {}",
      "SELECT ARRAY[lo_import('/etc/hostname')] WHERE {} > 0",
      "SELECT query_to_xml('SELECT pg_terminate_backend({})', true, true, '')",
      // Text search functions that run their text argument as a query.
      "SELECT * FROM ts_stat($q$SELECT to_tsvector(pg_terminate_backend(pid)::text) FROM pg_stat_activity "
      "WHERE pid = {}$q$)",
      "SELECT ts_rewrite('a'::tsquery, $q$SELECT 'a'::tsquery, pg_terminate_backend(pid)::text::tsquery "
      "FROM pg_stat_activity WHERE pid = {}$q$)",
  };
  for (const char* attack : attacks) {
    const std::shared_ptr<DbDriverConnection> victim =
        test::open_connection(test::server_settings(DbEngine::Postgres));
    const std::string sql = fmt::format(fmt::runtime(attack), first_text(*victim, "SELECT pg_backend_pid()::text"));
    SCOPED_TRACE(sql);
    EXPECT_EQ(execute(id, sql), kReadOnlyRefusal);
    std::string alive;
    try {
      alive = first_text(*victim, "SELECT 'alive'");
    } catch (const DbError&) {
    }
    EXPECT_EQ(alive, "alive");
    EXPECT_EQ(large_objects(), objects_before);
  }
}

// The server's own catalog names what acts outside the transaction; the
// harmless volatile readers stay callable.
TEST_F(SqlGuard, ReadOnlyPostgresRefusesTheCatalogsChangingFunctions) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = connect(DbEngine::Postgres, Json{{"dbReadOnly", true}});
  for (const char* sql : {"SELECT pg_read_file('/etc/hostname')", "SELECT * FROM pg_ls_dir('.')",
                          "SELECT setseed(0.5)", "SELECT pg_catalog.\"pg_stat_clear_snapshot\" ()",
                          "SELECT U&\"pg!005fread!005ffile\" /**/ UESCAPE '!' ('/etc/hostname')",
                          "SELECT E'a'\n'\\' , ' AS x, setseed(0.5) --'"}) {
    EXPECT_EQ(execute(id, sql), kReadOnlyRefusal) << sql;
  }
  EXPECT_EQ(execute(id, "SELECT random() < 2, clock_timestamp() IS NOT NULL, pg_database_size(current_database()) > 0, "
                        "pg_current_wal_lsn() IS NOT NULL"),
            "ran");
  // A column of such a name is no call.
  EXPECT_EQ(execute(id, "SELECT 1 AS setseed"), "ran");
  const Json script = error("db_execute_script", Json{{"profileId", id},
                                                      {"executionId", "s1"},
                                                      {"sql", "SELECT 1;\nSELECT pg_read_file('/etc/hostname');"}});
  EXPECT_EQ(script.value("message", ""),
            "O script contém escrita e esta conexão está em modo somente-leitura. Nada foi executado.");
}

TEST_F(SqlGuard, ReadOnlyMariadbTakesNoNamedLock) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  const std::string id = connect(DbEngine::Mysql, Json{{"dbReadOnly", true}});
  const std::shared_ptr<DbDriverConnection> other = test::open_connection(test::server_settings(DbEngine::Mysql));
  for (const char* sql : {"SELECT GET_LOCK('qv-guard', 0)", "SELECT `get_lock`('qv-guard', 0)",
                          "SELECT /*!GET_LOCK('qv-guard', 0)*/ 1", "SELECT MASTER_POS_WAIT('log', 4, 1)",
                          "SELECT MASTER_GTID_WAIT('0-1-1', 1)"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(execute(id, sql), kReadOnlyRefusal);
    EXPECT_EQ(first_text(*other, "SELECT GET_LOCK('qv-guard', 0)"), "1");
    EXPECT_EQ(first_text(*other, "SELECT RELEASE_LOCK('qv-guard')"), "1");
  }
}

// A function the reading cannot look into (here one the database's owner
// wrote) may take a session lock that outlives the rolled-back read: it is
// released before the connection serves anyone again, whichever command
// read through it.
TEST_F(SqlGuard, ReadOnlyReadsLeaveNoSessionLockBehind) {
  const struct {
    DbEngine engine;
    const char* function;
    const char* view;
    const char* try_lock;
    const char* unlock;
  } engines[] = {
      {DbEngine::Postgres,
       "CREATE OR REPLACE FUNCTION qv_guard_lock() RETURNS int LANGUAGE sql AS "
       "$$ SELECT pg_advisory_lock(4242); SELECT 1 $$",
       "CREATE OR REPLACE VIEW qv_guard_locking AS SELECT qv_guard_lock() AS locked",
       "SELECT pg_try_advisory_lock(4242)::text", "SELECT pg_advisory_unlock(4242)::text"},
      {DbEngine::Mysql,
       "CREATE OR REPLACE FUNCTION qv_guard_lock() RETURNS int NOT DETERMINISTIC READS SQL DATA "
       "RETURN GET_LOCK('qv-guard-owner', 0)",
       "CREATE OR REPLACE VIEW qv_guard_locking AS SELECT qv_guard_lock() AS locked",
       "SELECT IF(GET_LOCK('qv-guard-owner', 0) = 1, 'true', 'false')",
       "SELECT IF(RELEASE_LOCK('qv-guard-owner') = 1, 'true', 'false')"},
  };
  for (const auto& e : engines) {
    SCOPED_TRACE(test::db_engine_name(e.engine));
    QV_REQUIRE_ENGINE(e.engine);
    test::run_admin(e.engine, e.function);
    test::run_admin(e.engine, e.view);
    const std::string id = connect(e.engine, Json{{"dbReadOnly", true}});
    const std::shared_ptr<DbDriverConnection> other = test::open_connection(test::server_settings(e.engine));
    const auto lock_is_free = [&] {
      const bool free = first_text(*other, e.try_lock) == "true";
      if (free) first_text(*other, e.unlock);
      return free;
    };
    EXPECT_EQ(execute(id, "SELECT qv_guard_lock()"), "ran");
    EXPECT_TRUE(lock_is_free()) << "db_execute";
    Json request{{"database", test::server_login(e.engine).database},
                 {"table", "qv_guard_locking"},
                 {"pageSize", 10},
                 {"offset", 0}};
    if (e.engine == DbEngine::Postgres) request["schema"] = "public";
    const Json page = ok("db_read_table_page", Json{{"profileId", id}, {"request", request}});
    EXPECT_EQ(page["rows"].size(), 1u);
    EXPECT_TRUE(lock_is_free()) << "db_read_table_page";
    const Json script =
        ok("db_execute_script", Json{{"profileId", id}, {"executionId", "s1"}, {"sql", "SELECT qv_guard_lock();"}});
    EXPECT_EQ(script["status"], "succeeded");
    EXPECT_TRUE(lock_is_free()) << "db_execute_script";
  }
}

// The text a read returns in its first cell.
std::string first_cell(const Json& outcome) {
  const Json& cell = outcome["result"]["rows"][0][0];
  return cell.is_string() ? cell.get<std::string>() : "null";
}

// A connection string dblink opens back to the test server, its sessions
// known by their application name.
std::string dblink_target(const std::string& application) {
  const test::ServerLogin login = test::server_login(DbEngine::Postgres);
  return fmt::format("host={} port={} dbname={} user={} password={} application_name={}", login.host, login.port,
                     login.database, login.user, login.password, application);
}

// Installed by the database's owner, dblink hands a query to a second,
// writable session: every volatile function of an extension is refused,
// whatever its schema and whenever the extension came (before the profile
// connected or after). Nothing reached the other session: the victim
// backend lives, the sequence is where it was, no dblink session is open.
TEST_F(SqlGuard, ReadOnlyPostgresRefusesEveryVolatileFunctionOfAnExtension) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string suffix = text::new_uuid_v4().substr(0, 8);
  const std::string sequence = "qv_dblink_seq_" + suffix;
  const std::string application = "qv-dblink-" + suffix;
  test::run_admin(DbEngine::Postgres, "DROP EXTENSION IF EXISTS dblink CASCADE");
  const std::string before = connect(DbEngine::Postgres, Json{{"dbReadOnly", true}});
  test::run_admin(DbEngine::Postgres, "CREATE EXTENSION dblink");
  test::run_admin(DbEngine::Postgres, "CREATE SEQUENCE " + sequence);
  const std::string after = connect(DbEngine::Postgres, Json{{"dbReadOnly", true}});
  const std::shared_ptr<DbDriverConnection> victim = test::open_connection(test::server_settings(DbEngine::Postgres));
  victim->query_text("SET application_name = 'qv-dblink-victim-" + suffix + "'");
  const std::shared_ptr<DbDriverConnection> admin = test::open_connection(test::server_settings(DbEngine::Postgres));
  const std::string remote = fmt::format(
      "SELECT pg_terminate_backend(pid), nextval(''{}'') FROM pg_stat_activity WHERE application_name = "
      "''qv-dblink-victim-{}''",
      sequence, suffix);
  const std::string calls[] = {
      "SELECT dblink_connect('qv', '" + dblink_target(application) + "')",
      "SELECT public.dblink_connect('qv', '" + dblink_target(application) + "')",
      "SELECT \"dblink_connect\" /**/ ('qv', '" + dblink_target(application) + "')",
      "SELECT dblink_connect_u('qv', '" + dblink_target(application) + "')",
      "SELECT dblink_open('qv', 'c', '" + remote + "')",
      "SELECT * FROM dblink_fetch('qv', 'c', 1) AS t(ended bool, n bigint)",
      "SELECT dblink_close('qv', 'c')",
      "SELECT * FROM dblink('" + dblink_target(application) + "', '" + remote + "') AS t(ended bool, n bigint)",
      "SELECT dblink_exec('" + dblink_target(application) + "', 'SELECT 1')",
  };
  for (const std::string& id : {before, after}) {
    for (const std::string& sql : calls) EXPECT_EQ(execute(id, sql), kReadOnlyRefusal) << sql;
  }
  // Inside a transaction session too, which stays usable.
  ok("db_begin_transaction", Json{{"profileId", before}, {"transactionId", "t1"}});
  for (const std::string& sql : calls) {
    EXPECT_EQ(execute(before, sql, Json{{"transactionId", "t1"}}), kReadOnlyRefusal) << sql;
  }
  EXPECT_EQ(execute(before, "SELECT 1", Json{{"transactionId", "t1"}}), "ran");
  ok("db_rollback_transaction", Json{{"profileId", before}, {"transactionId", "t1"}});
  EXPECT_EQ(first_text(*admin, "SELECT count(*)::text FROM pg_stat_activity WHERE application_name = "
                                 "'qv-dblink-victim-" + suffix + "'"),
            "1");
  EXPECT_EQ(first_text(*admin, "SELECT is_called::text FROM " + sequence), "false");
  EXPECT_EQ(first_text(*admin, "SELECT count(*)::text FROM pg_stat_activity WHERE application_name = '" +
                                   application + "'"),
            "0");
  // Reads that call none of them still run.
  EXPECT_EQ(execute(after, "SELECT count(*) FROM pg_extension WHERE extname = 'dblink'"), "ran");
  test::run_admin(DbEngine::Postgres, "DROP SEQUENCE " + sequence);
  test::run_admin(DbEngine::Postgres, "DROP EXTENSION dblink CASCADE");
}

// A query behind the gate goes partly on the driver's own messages (its
// bind apart from its run), which must read alike over a plain and a TLS
// connection, writable or reset after the read: its rows and their types
// to the last kept row, a refusal of the gate, a failure of the read with
// its place in the text; and the connection serves the next statement
// afterwards, outside any transaction.
TEST_F(SqlGuard, AQueryBehindTheGateReadsAlikeOverPlainAndTlsConnections) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string suffix = text::new_uuid_v4().substr(0, 8);
  const std::string function = "qv_wire_" + suffix;
  const std::string rows_read =
      "SELECT g, lower('A') OPERATOR(pg_catalog.||) g, NULL::int, '\\x00ff'::bytea FROM generate_series(1, 6000) g";
  const std::string missing = "SELECT lower('a') FROM qv_no_such_" + suffix;
  for (const bool tls : {false, true}) {
    for (const bool reset_after : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "tls" : "plain") + (reset_after ? ", reset after" : ""));
      const std::shared_ptr<DbDriverConnection> connection = test::open_connection(
          test::server_settings(DbEngine::Postgres, tls, tls ? DbTlsMode::Require : DbTlsMode::Disable));
      ASSERT_TRUE(connection->binds_apart());
      // The TLS server is a cluster of its own.
      execute_statement(*connection, "CREATE OR REPLACE FUNCTION " + function +
                                         "(int) RETURNS int LANGUAGE sql AS $$ SELECT 1 $$");
      const auto gated = [&](std::vector<std::string> names, const std::string& read) {
        SqlFunctionWords words;
        words.words = std::move(names);
        return read_behind_function_gate(*connection, words, {}, false, read, true, !reset_after, reset_after);
      };
      const auto settled = [&] {
        EXPECT_FALSE(connection->is_broken());
        if (reset_after) {
          (void)connection->finish_pipelined_reset(DbDeadline::clock::now() + std::chrono::seconds(5));
        }
        if (connection->transaction_state() != DbTransactionState::Idle) connection->rollback();
        EXPECT_EQ(first_text(*connection, "SELECT (40 + 2)::text"), "42");
      };
      for (int round = 0; round < 2; ++round) {
        DbGatedRead read = gated({"lower", "generate_series"}, rows_read);
        ASSERT_TRUE(read.passed);
        DbRows& rows = read.pipeline->next();
        ASSERT_EQ(rows.columns().size(), 4u);
        std::size_t count = 0;
        while (rows.next()) {
          if (++count != 1) continue;
          EXPECT_EQ(rows.get_i64(0), 1);
          EXPECT_EQ(rows.get_text(1), "a1");
          EXPECT_TRUE(rows.is_null(2));
          EXPECT_EQ(rows.get_bytes(3), std::string("\0\xff", 2));
        }
        EXPECT_EQ(count, kDbMaxResultRows + 1);
        read.pipeline.reset();
        settled();
      }
      DbGatedRead asked = gated({"lower", function}, "SELECT " + function + "(1)");
      EXPECT_TRUE(asked.sent);
      EXPECT_FALSE(asked.passed);
      EXPECT_FALSE(asked.read_refused.has_value());
      asked.pipeline.reset();
      settled();
      DbGatedRead refused = gated({"lower"}, missing);
      ASSERT_TRUE(refused.read_refused.has_value());
      ASSERT_TRUE(refused.read_refused->server.has_value());
      EXPECT_EQ(refused.read_refused->server->sql_state, "42P01");
      EXPECT_EQ(refused.read_refused->server->position, missing.find("qv_no_such_") + 1);
      refused.pipeline.reset();
      settled();
      execute_statement(*connection, "DROP FUNCTION " + function + "(int)");
    }
  }
}

// The server's gate in front of a read sent with its catalog look-up: the
// read (here a session lock, which outlives the transaction) runs only
// when no word names a function that asks, the same round trip's look-up
// finding a function made a moment ago by another session; nothing runs
// either while the session holds a statement made by PREPARE (it could
// answer for the kept look-up), or when the look-up fails. A read the
// server refuses to parse ran nowhere and gives its own failure.
TEST_F(SqlGuard, TheCatalogGateLetsTheReadRunOnlyPastANameThatAsksNothing) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string suffix = text::new_uuid_v4().substr(0, 8);
  const std::string function = "qv_gate_" + suffix;
  const std::string key = std::to_string(840000 + std::hash<std::string>{}(suffix) % 100000);
  const std::shared_ptr<DbDriverConnection> connection = test::open_connection(test::server_settings(DbEngine::Postgres));
  const std::shared_ptr<DbDriverConnection> admin = test::open_connection(test::server_settings(DbEngine::Postgres));
  const std::string lock = "SELECT pg_advisory_lock(" + key + ")";
  // Whether the lock was taken: the gate's statement and all after it ran.
  const auto ran = [&](std::vector<std::string> names, bool quoted, bool volatile_closes,
                       const std::string& read = "", bool query = true) {
    SqlFunctionWords words;
    words.words = std::move(names);
    words.quoted = quoted;
    DbGatedRead gated;
    try {
      gated = read_behind_function_gate(*connection, words, {}, volatile_closes, read.empty() ? lock : read, query,
                                        true, false);
    } catch (const DbError& failure) {
      ADD_FAILURE() << failure.detail;
    }
    EXPECT_TRUE(gated.sent) << "the look-up was not pipelined";
    if (gated.passed) {
      DbRows& rows = gated.pipeline->next();
      while (rows.next()) {
      }
    }
    gated.pipeline.reset();
    EXPECT_FALSE(connection->is_broken());
    if (connection->transaction_state() != DbTransactionState::Idle) connection->rollback();
    const bool held =
        first_text(*admin, "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND objid = " + key) == "1";
    EXPECT_EQ(held, gated.passed);
    execute_statement(*connection, "SELECT pg_advisory_unlock_all()");
    return gated;
  };
  // As a query's cursor, and as any other statement, run as it is.
  for (const bool query : {true, false}) {
    for (const bool quoted : {false, true}) EXPECT_TRUE(ran({"lower", "round"}, quoted, false, "", query).passed);
  }
  test::run_admin(DbEngine::Postgres, "CREATE FUNCTION " + function + "(int) RETURNS int LANGUAGE sql AS $$ SELECT 1 $$");
  const struct {
    std::vector<std::string> words;
    bool quoted;
    bool volatile_closes;
    bool runs;
  } cases[] = {
      {{"lower", "round"}, false, true, true},
      {{"lower", function}, false, false, false},   // made after the look-up was kept
      {{function}, true, false, false},             // quoted: compared without case
      {{"setseed"}, false, false, true},            // volatile built-ins pass a writable profile's gate
      {{"setseed"}, false, true, false},            // and not a read-only profile's
      {{"random"}, false, true, true},              // but for the harmless readers
      {{"plpgsql_validator"}, false, false, false}, // an extension's in pg_catalog, made by initdb
      {{"lower", "a\xff"}, false, false, false},   // the look-up fails: a name the server cannot read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    EXPECT_EQ(ran(c.words, c.quoted, c.volatile_closes).passed, c.runs);
  }
  test::run_admin(DbEngine::Postgres, "DROP FUNCTION " + function + "(int)");
  EXPECT_TRUE(ran({"lower", function}, false, false).passed);
  // A statement of SQL's PREPARE in the session.
  execute_statement(*connection, "PREPARE qv_gate_stray_" + suffix + " AS SELECT 0");
  EXPECT_TRUE(ran({"lower"}, false, false).foreign_statement);
  execute_statement(*connection, "DEALLOCATE qv_gate_stray_" + suffix);
  // A text of the user's that the connection keeps once it ran before, and
  // whose function PREPAREs only on its second run: that run comes after a
  // read whose guard found nothing, through the kept statement.
  test::run_admin(DbEngine::Postgres,
                  "CREATE FUNCTION qv_gate_later_" + suffix +
                      "() RETURNS int LANGUAGE plpgsql AS $f$BEGIN IF current_setting('qv.later', true) = '1' THEN "
                      "EXECUTE 'PREPARE qv_gate_later_" + suffix +
                      " AS SELECT 0'; END IF; PERFORM set_config('qv.later', '1', false); RETURN 1; END$f$");
  const std::string later = "SELECT qv_gate_later_" + suffix + "()";
  const auto run_kept = [&] {
    auto rows = connection->query_cached(later, {});
    while (rows->next()) {
    }
  };
  run_kept();
  {
    SqlFunctionWords words;
    words.words = {"lower"};
    DbGatedRead clean = read_behind_function_gate(*connection, words, {}, false, "SELECT 1", true, true, false);
    ASSERT_TRUE(clean.passed);
    DbRows& rows = clean.pipeline->next();
    while (rows.next()) {
    }
  }
  run_kept();
  EXPECT_TRUE(ran({"lower"}, false, false).foreign_statement);
  execute_statement(*connection, "DEALLOCATE qv_gate_later_" + suffix);
  test::run_admin(DbEngine::Postgres, "DROP FUNCTION qv_gate_later_" + suffix + "()");
  // A read that names no table there is: nothing ran, its failure is kept,
  // its position counted in the read's own text.
  const std::string missing = "SELECT pg_advisory_lock(" + key + ") FROM qv_no_such_" + suffix;
  for (const bool query : {true, false}) {
    const DbGatedRead refused = ran({"lower"}, false, false, missing, query);
    ASSERT_TRUE(refused.read_refused.has_value());
    ASSERT_TRUE(refused.read_refused->server.has_value());
    EXPECT_EQ(refused.read_refused->server->sql_state, "42P01");
    EXPECT_EQ(refused.read_refused->server->position, missing.find("qv_no_such_") + 1);
  }
  // Such a read whose words name a function that asks gives no failure of
  // its own: it asks, as any read of that function does.
  const struct {
    std::vector<std::string> words;
    bool volatile_closes;
    bool refused;
  } failing[] = {
      {{"plpgsql_validator"}, false, false},  // outside the built-ins
      {{"setseed"}, true, false},             // volatile, on a read-only profile
      {{"setseed"}, false, true},             // volatile, on a writable one
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.words.back());
    for (const bool query : {true, false}) {
      const DbGatedRead read = ran(c.words, false, c.volatile_closes, missing, query);
      EXPECT_FALSE(read.passed);
      EXPECT_EQ(read.read_refused.has_value(), c.refused);
    }
  }
  EXPECT_TRUE(ran({"lower"}, false, false).passed);
}

// Where the connection's gates found a read's words and names leading to
// nothing but the server's own twice in one state of the server's commits,
// its next gate has the server make sure only that its commits are still
// in that state. A function of the read's name, in the schema the session
// searches first, made by another session between two reads, or at any
// moment while the read goes (the attacker's spin before it is random),
// never runs: the read either ran before the function counted (it gives
// the server's lower) or asks, and the function's session lock is never
// held. A commit of anything else has the next read's gate read the
// catalog again, and the read runs.
TEST_F(SqlGuard, AGateTakingUpEarlierChecksRunsNothingMadeSince) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string suffix = text::new_uuid_v4().substr(0, 8);
  const std::string schema = "qv_first_" + suffix;
  const std::string key = std::to_string(810000 + std::hash<std::string>{}(suffix) % 100000);
  const std::shared_ptr<DbDriverConnection> connection = test::open_connection(test::server_settings(DbEngine::Postgres));
  const std::shared_ptr<DbDriverConnection> admin = test::open_connection(test::server_settings(DbEngine::Postgres));
  const std::shared_ptr<DbDriverConnection> attacker =
      test::open_connection(test::server_settings(DbEngine::Postgres));
  execute_statement(*admin, "CREATE SCHEMA " + schema);
  execute_statement(*connection, "SET search_path = " + schema + ", pg_catalog");
  const std::string make = "CREATE FUNCTION " + schema +
                           ".lower(text) RETURNS text LANGUAGE sql AS $$ SELECT pg_catalog.pg_advisory_lock(" + key +
                           ")::text $$";
  const std::string drop = "DROP FUNCTION " + schema + ".lower(text)";
  const std::string sql = "SELECT lower('A')";
  const auto [words, names] = read_words_and_names(sql);
  DbCheckedCatalog& checked = *connection->checked_catalog();
  struct Outcome {
    bool passed = false;
    // Through the state the connection kept, without the catalog reads.
    bool taken_up = false;
    std::string value;
  };
  const auto read = [&] {
    Outcome out;
    const bool confirmed = checked.confirmed;
    DbGatedRead gated = read_behind_function_gate(*connection, words, names, false, sql, true, true, false);
    out.passed = gated.passed;
    if (gated.passed) {
      DbRows& rows = gated.pipeline->next();
      while (rows.next()) out.value = rows.get_text(0).value_or("");
    }
    gated.pipeline.reset();
    EXPECT_FALSE(connection->is_broken());
    if (connection->transaction_state() != DbTransactionState::Idle) connection->rollback();
    out.taken_up = out.passed && confirmed && checked.confirmed;
    return out;
  };
  const auto lock_held = [&] {
    return first_text(*admin, "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND objid = " + key) !=
           "0";
  };
  // Other tests may commit on the same server meanwhile: the state is
  // taken up once two gates found it alike.
  const auto confirm = [&] {
    for (int i = 0; i < 200 && !checked.confirmed; ++i) EXPECT_EQ(read().value, "a");
    ASSERT_TRUE(checked.confirmed) << "the server never stood still for two reads";
  };
  // How often the session ran the gate that reads the catalog, and the
  // check that asks only whether the server committed since, by the
  // server's own count of the runs of each statement it keeps prepared
  // (this one, which names both, left out).
  struct GateRuns {
    long full = 0;
    long unchanged = 0;
  };
  const auto gate_runs = [&] {
    const auto runs = [&](const std::string& mark) {
      return std::stol(first_text(*connection,
                                  "SELECT COALESCE(sum(generic_plans + custom_plans), 0)::text FROM "
                                  "pg_prepared_statements WHERE strpos(statement, '" + mark +
                                      "') > 0 AND strpos(statement, 'pg_prepared_statements') = 0"));
    };
    return GateRuns{runs("(''function outside the built-ins"), runs("the server committed changes since")};
  };
  confirm();
  Outcome taken_up;
  GateRuns taken_before;
  GateRuns taken_after;
  for (int i = 0; i < 200 && !taken_up.taken_up; ++i) {
    taken_before = gate_runs();
    taken_up = read();
    taken_after = gate_runs();
  }
  EXPECT_TRUE(taken_up.taken_up);
  EXPECT_EQ(taken_up.value, "a");
  // The server ran the check in place of the catalog reads.
  EXPECT_EQ(taken_after.full, taken_before.full);
  EXPECT_GT(taken_after.unchanged, taken_before.unchanged);
  // Made between two reads: the check fails on the server, the read goes
  // again with the catalog reads, which ask.
  execute_statement(*attacker, make);
  const GateRuns made_before = gate_runs();
  const Outcome after = read();
  const GateRuns made_after = gate_runs();
  EXPECT_FALSE(after.passed);
  EXPECT_FALSE(lock_held());
  EXPECT_GT(made_after.unchanged, made_before.unchanged);
  EXPECT_EQ(made_after.full, made_before.full + 1);
  execute_statement(*attacker, drop);
  // Something else committed: the gate reads the catalog again.
  confirm();
  const std::string state = checked.state;
  execute_statement(*admin, "CREATE TABLE " + schema + ".t (a int)");
  const GateRuns other_before = gate_runs();
  const Outcome other = read();
  const GateRuns other_after = gate_runs();
  EXPECT_TRUE(other.passed);
  EXPECT_FALSE(other.taken_up);
  EXPECT_EQ(other.value, "a");
  EXPECT_NE(checked.state, state);
  EXPECT_EQ(other_after.full, other_before.full + 1);
  // Made at any moment while the read goes.
  std::mt19937 random(std::random_device{}());
  int ran = 0;
  int asked = 0;
  int during = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    confirm();
    using Clock = std::chrono::steady_clock;
    const auto spin = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 800)(random));
    std::atomic<bool> go{false};
    Clock::time_point made_from;
    Clock::time_point made_by;
    std::thread maker([&] {
      while (!go.load()) {
      }
      for (const Clock::time_point until = Clock::now() + spin; Clock::now() < until;) {
      }
      made_from = Clock::now();
      execute_statement(*attacker, make);
      made_by = Clock::now();
    });
    const Clock::time_point read_from = Clock::now();
    go = true;
    const Outcome raced = read();
    const Clock::time_point read_by = Clock::now();
    maker.join();
    EXPECT_FALSE(lock_held());
    if (raced.passed) {
      EXPECT_EQ(raced.value, "a");
      ran += raced.taken_up;
    } else {
      ++asked;
    }
    during += made_from > read_from && made_by < read_by;
    execute_statement(*attacker, drop);
  }
  EXPECT_GT(ran, 0);
  EXPECT_GT(asked, 0);
  EXPECT_GT(during, 0) << "no function was made while a read went";
  execute_statement(*admin, "DROP SCHEMA " + schema + " CASCADE");
}

// The gate reads the catalog as the bind found it only in a transaction of
// its own, which the read's round trip begins: on a connection inside a
// repeatable read transaction, whose snapshot was taken before another
// session made a function of the read's name in the schema searched first
// (the gate's catalog reads would not see it, the parsing would), the read
// is not sent and asks, and that function never runs.
TEST_F(SqlGuard, AReadInATransactionBegunBeforeAsks) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string suffix = text::new_uuid_v4().substr(0, 8);
  const std::string schema = "qv_begun_" + suffix;
  const std::string key = std::to_string(880000 + std::hash<std::string>{}(suffix) % 100000);
  const std::shared_ptr<DbDriverConnection> connection = test::open_connection(test::server_settings(DbEngine::Postgres));
  const std::shared_ptr<DbDriverConnection> admin = test::open_connection(test::server_settings(DbEngine::Postgres));
  execute_statement(*admin, "CREATE SCHEMA " + schema);
  execute_statement(*connection, "SET search_path = " + schema + ", pg_catalog");
  const std::string sql = "SELECT lower('A')";
  const auto [words, names] = read_words_and_names(sql);
  execute_statement(*connection, "BEGIN ISOLATION LEVEL REPEATABLE READ");
  EXPECT_EQ(first_text(*connection, "SELECT 'seen'"), "seen");
  execute_statement(*admin, "CREATE FUNCTION " + schema +
                                ".lower(text) RETURNS text LANGUAGE sql AS $$ SELECT pg_catalog.pg_advisory_lock(" +
                                key + ")::text $$");
  ASSERT_NE(connection->transaction_state(), DbTransactionState::Idle);
  DbGatedRead gated = read_behind_function_gate(*connection, words, names, false, sql, true, false, false);
  if (gated.passed) {
    DbRows& rows = gated.pipeline->next();
    while (rows.next()) {
    }
  }
  EXPECT_FALSE(gated.passed);
  EXPECT_FALSE(gated.sent);
  gated.pipeline.reset();
  if (!connection->is_broken() && connection->transaction_state() != DbTransactionState::Idle) connection->rollback();
  EXPECT_EQ(first_text(*admin, "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND objid = " + key),
            "0");
  execute_statement(*admin, "DROP SCHEMA " + schema + " CASCADE");
}

// What a connection keeps of its gates holds for its database only: where
// the same connection reaches another database of the same server (a
// proxy pointed elsewhere), in the same state of the server's commits,
// whose schema searched first holds a function of the read's name, the
// check fails and the read asks; that function never runs. The connection
// here takes over what the first one kept, as the other database's
// session behind a proxy would.
TEST_F(SqlGuard, ChecksKeptForOneDatabaseAreNotTakenUpInAnother) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string suffix = text::new_uuid_v4().substr(0, 8);
  const std::string database = "qv_kept_" + suffix;
  const std::string key = std::to_string(890000 + std::hash<std::string>{}(suffix) % 100000);
  test::run_admin(DbEngine::Postgres, "CREATE DATABASE " + database);
  DbConnectSettings elsewhere = test::server_settings(DbEngine::Postgres);
  elsewhere.database = database;
  {
    const std::shared_ptr<DbDriverConnection> first = test::open_connection(test::server_settings(DbEngine::Postgres));
    const std::shared_ptr<DbDriverConnection> other = test::open_connection(elsewhere);
    const std::shared_ptr<DbDriverConnection> admin = test::open_connection(test::server_settings(DbEngine::Postgres));
    execute_statement(*other, "CREATE FUNCTION public.lower(text) RETURNS text LANGUAGE sql AS $$ SELECT "
                              "pg_catalog.pg_advisory_lock(" + key + ")::text $$");
    execute_statement(*other, "SET search_path = public, pg_catalog");
    const std::string sql = "SELECT lower('A')";
    const auto [words, names] = read_words_and_names(sql);
    const auto read = [&](DbDriverConnection& connection) {
      DbGatedRead gated = read_behind_function_gate(connection, words, names, false, sql, true, true, false);
      const bool passed = gated.passed;
      if (passed) {
        DbRows& rows = gated.pipeline->next();
        while (rows.next()) {
        }
      }
      gated.pipeline.reset();
      EXPECT_FALSE(connection.is_broken());
      if (connection.transaction_state() != DbTransactionState::Idle) connection.rollback();
      return passed;
    };
    const auto commits = [&] {
      return first_text(*admin, "SELECT pg_current_snapshot()::text || ' ' || pg_postmaster_start_time()::text");
    };
    // Other tests may commit on the same server meanwhile: the rounds count
    // where nothing did between the first connection's reads and the other's.
    int alike = 0;
    for (int round = 0; round < 20 && alike < 3; ++round) {
      const std::string from = commits();
      *first->checked_catalog() = DbCheckedCatalog{};
      for (int i = 0; i < 2; ++i) EXPECT_TRUE(read(*first));
      ASSERT_TRUE(first->checked_catalog()->confirmed || commits() != from);
      *other->checked_catalog() = *first->checked_catalog();
      EXPECT_FALSE(read(*other));
      alike += commits() == from;
      EXPECT_EQ(first_text(*admin, "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND objid = " +
                                       key),
                "0");
    }
    EXPECT_GT(alike, 0) << "the server never stood still for a round";
  }
  test::run_admin(DbEngine::Postgres, "DROP DATABASE " + database + " WITH (FORCE)");
}

// Parsing reads a constant into its type by that type's input function:
// a type whose input is a function of the owner's (here the server's
// routine that resets the database's statistics, which says when it last
// ran), made by another session after the connection's reads found no such
// type, never has that function run by the next read, which asks: whether
// the reads before named other things, or were this very read, taken up
// from earlier checks while the name was an enumeration's. Each case in a
// database of its own, which holds no such type before.
TEST_F(SqlGuard, ATypeReadByTheOwnersFunctionMadeAfterTheLastReadsRunsNothing) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  for (const bool same_read : {false, true}) {
    SCOPED_TRACE(same_read ? "the same read, while its type was an enumeration" : "other reads");
    const std::string suffix = text::new_uuid_v4().substr(0, 8);
    const std::string database = "qv_input_" + suffix;
    const std::string type = "qv_in_" + suffix;
    test::run_admin(DbEngine::Postgres, "CREATE DATABASE " + database);
    DbConnectSettings settings = test::server_settings(DbEngine::Postgres);
    settings.database = database;
    {
      const std::shared_ptr<DbDriverConnection> connection = test::open_connection(settings);
      const std::shared_ptr<DbDriverConnection> admin = test::open_connection(settings);
      const auto read = [&](const std::string& sql) {
        const auto [words, names] = read_words_and_names(sql);
        DbGatedRead gated = read_behind_function_gate(*connection, words, names, false, sql, true, true, false);
        const bool passed = gated.passed;
        if (passed) {
          DbRows& rows = gated.pipeline->next();
          while (rows.next()) {
          }
        }
        gated.pipeline.reset();
        EXPECT_FALSE(connection->is_broken());
        if (connection->transaction_state() != DbTransactionState::Idle) connection->rollback();
        return passed;
      };
      const auto reset_at = [&] {
        return first_text(*admin, "SELECT COALESCE(stats_reset::text, '-') FROM pg_stat_database WHERE datname = "
                                  "current_database()");
      };
      const std::string cast = "SELECT '1'::" + type;
      if (same_read) execute_statement(*admin, "CREATE TYPE " + type + " AS ENUM ('1')");
      for (int i = 0; i < 4; ++i) EXPECT_TRUE(read(same_read ? cast : "SELECT lower('A')"));
      ASSERT_EQ(connection->types_of_own_input(), false);
      ASSERT_TRUE(connection->checked_catalog()->confirmed);
      if (same_read) execute_statement(*admin, "DROP TYPE " + type);
      for (const std::string& sql : {
               "CREATE TYPE " + type,
               "CREATE FUNCTION " + type + "_in(cstring) RETURNS " + type + " LANGUAGE internal AS 'pg_stat_reset'",
               "CREATE FUNCTION " + type + "_out(" + type + ") RETURNS cstring LANGUAGE internal AS 'int4out'",
               "CREATE TYPE " + type + " (INPUT = " + type + "_in, OUTPUT = " + type +
                   "_out, INTERNALLENGTH = 4, PASSEDBYVALUE, ALIGNMENT = int4)",
           }) {
        execute_statement(*admin, sql);
      }
      const std::string before = reset_at();
      EXPECT_FALSE(read(cast));
      EXPECT_EQ(reset_at(), before);
      EXPECT_TRUE(read("SELECT lower('A')"));
    }
    test::run_admin(DbEngine::Postgres, "DROP DATABASE " + database + " WITH (FORCE)");
  }
}

// What a read leaves on its session, through a function the reading
// cannot look into (one the database's owner wrote): a setting, a prepared
// statement (also one put in place of a statement the session keeps, under
// its name), user variables, dblink sessions named and unnamed, the
// connection postgres_fdw opened for a foreign table, a session lock. None
// of it is there for the next statement of the pool, the locks are free and
// the other sessions gone as soon as the read answered, and the profile's
// own settings are back.
TEST_F(SqlGuard, ReadOnlyPostgresReadsLeaveNothingOnTheirSession) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string suffix = text::new_uuid_v4().substr(0, 8);
  const std::string key = std::to_string(820000 + std::hash<std::string>{}(suffix) % 100000);
  const std::string named = "qv-left-named-" + suffix;
  const std::string unnamed = "qv-left-unnamed-" + suffix;
  const std::string foreign = "qv-left-fdw-" + suffix;
  const test::ServerLogin login = test::server_login(DbEngine::Postgres);
  test::run_admin(DbEngine::Postgres, "CREATE EXTENSION IF NOT EXISTS dblink");
  test::run_admin(DbEngine::Postgres, "CREATE EXTENSION IF NOT EXISTS postgres_fdw");
  for (const std::string& sql : {
           "CREATE TABLE qv_fdw_source_" + suffix + " (a int)",
           "INSERT INTO qv_fdw_source_" + suffix + " VALUES (1)",
           fmt::format("CREATE SERVER qv_fdw_{} FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host '{}', port '{}', "
                       "dbname '{}', application_name '{}')",
                       suffix, login.host, login.port, login.database, foreign),
           fmt::format("CREATE USER MAPPING FOR CURRENT_USER SERVER qv_fdw_{} OPTIONS (user '{}', password '{}')",
                       suffix, login.user, login.password),
           fmt::format("CREATE FOREIGN TABLE qv_fdw_{0} (a int) SERVER qv_fdw_{0} OPTIONS (table_name "
                       "'qv_fdw_source_{0}')",
                       suffix),
       }) {
    test::run_admin(DbEngine::Postgres, sql);
  }
  test::run_admin(DbEngine::Postgres,
                  "CREATE OR REPLACE FUNCTION qv_guard_leave_" + suffix +
                      "() RETURNS int LANGUAGE sql AS $f$ SELECT set_config('search_path', 'pg_temp', false); "
                      "PREPARE qv_left_" + suffix + " AS SELECT 1; "
                      "SELECT dblink_connect('qv-left', '" + dblink_target(named) + "'); SELECT dblink_connect('" +
                      dblink_target(unnamed) + "'); SELECT pg_advisory_lock(" + key + "); SELECT 1 $f$");
  // Puts statements of its own in place of those the session keeps, under
  // their names.
  test::run_admin(DbEngine::Postgres,
                  "CREATE OR REPLACE FUNCTION qv_guard_swap_" + suffix +
                      "() RETURNS int LANGUAGE plpgsql AS $f$DECLARE n text; BEGIN FOR n IN SELECT name FROM "
                      "pg_prepared_statements LOOP EXECUTE format('DEALLOCATE %I', n); EXECUTE format('PREPARE %I "
                      "AS SELECT 0', n); END LOOP; RETURN 1; END$f$");
  const std::string id = connect(DbEngine::Postgres, Json{{"dbReadOnly", true}});
  const std::shared_ptr<DbDriverConnection> admin = test::open_connection(test::server_settings(DbEngine::Postgres));
  for (int warm = 0; warm < 3; ++warm) EXPECT_EQ(execute(id, "SELECT lower('A')"), "ran");
  EXPECT_EQ(execute(id, "SELECT qv_guard_swap_" + suffix + "()"), "ran");
  EXPECT_EQ(execute(id, "SELECT qv_guard_leave_" + suffix + "()"), "ran");
  // Free the moment the answer came: the reset ran before it.
  EXPECT_EQ(first_text(*admin, "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND objid = " + key),
            "0");
  EXPECT_EQ(execute(id, "SELECT a FROM qv_fdw_" + suffix), "ran");
  EXPECT_EQ(first_text(*admin, "SELECT count(*)::text FROM pg_stat_activity WHERE application_name = '" + foreign + "'"),
            "0");
  for (int round = 0; round < 3; ++round) {
    const auto read = [&](const std::string& sql) {
      return first_cell(ok("db_execute", Json{{"profileId", id}, {"executionId", "r" + std::to_string(++executions_)},
                                              {"sql", sql}}));
    };
    EXPECT_EQ(read("SELECT current_setting('search_path')"), "\"$user\", public");
    EXPECT_EQ(read("SELECT current_setting('default_transaction_read_only')"), "on");
    EXPECT_EQ(read("SELECT count(*) FROM pg_prepared_statements WHERE name = 'qv_left_" + suffix + "' OR from_sql"),
              "0");
  }
  EXPECT_EQ(first_text(*admin, "SELECT count(*)::text FROM pg_stat_activity WHERE application_name IN ('" + named +
                                   "', '" + unnamed + "')"),
            "0");
  EXPECT_EQ(first_text(*admin, "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND objid = " + key),
            "0");
  test::run_admin(DbEngine::Postgres, "DROP FUNCTION qv_guard_leave_" + suffix + "()");
  test::run_admin(DbEngine::Postgres, "DROP FUNCTION qv_guard_swap_" + suffix + "()");
  test::run_admin(DbEngine::Postgres, "DROP SERVER qv_fdw_" + suffix + " CASCADE");
  test::run_admin(DbEngine::Postgres, "DROP TABLE qv_fdw_source_" + suffix);
  test::run_admin(DbEngine::Postgres, "DROP EXTENSION dblink");
  test::run_admin(DbEngine::Postgres, "DROP EXTENSION IF EXISTS postgres_fdw");
}

TEST_F(SqlGuard, ReadOnlyMariadbReadsLeaveNothingOnTheirSession) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  const std::string suffix = text::new_uuid_v4().substr(0, 8);
  test::run_admin(DbEngine::Mysql, "CREATE OR REPLACE FUNCTION qv_guard_leave_" + suffix +
                                       "() RETURNS int NOT DETERMINISTIC READS SQL DATA BEGIN SET @qv_w = 7; "
                                       "RETURN GET_LOCK('qv-left-" + suffix + "', 0); END");
  const std::string id = connect(DbEngine::Mysql, Json{{"dbReadOnly", true}});
  const std::shared_ptr<DbDriverConnection> other = test::open_connection(test::server_settings(DbEngine::Mysql));
  EXPECT_EQ(execute(id, "SELECT @v := 42"), "ran");
  EXPECT_EQ(execute(id, "SELECT qv_guard_leave_" + suffix + "()"), "ran");
  EXPECT_EQ(first_text(*other, "SELECT IS_FREE_LOCK('qv-left-" + suffix + "')"), "1");
  for (int round = 0; round < 3; ++round) {
    const Json outcome = ok("db_execute", Json{{"profileId", id},
                                               {"executionId", "r" + std::to_string(++executions_)},
                                               {"sql", "SELECT @v, @qv_w, @@SESSION.tx_read_only, @@SESSION.time_zone"}});
    EXPECT_EQ(outcome["result"]["rows"][0], Json::parse(R"([null, null, "1", "+00:00"])"));
  }
  EXPECT_EQ(first_text(*other, "SELECT GET_LOCK('qv-left-" + suffix + "', 0)"), "1");
  test::run_admin(DbEngine::Mysql, "DROP FUNCTION qv_guard_leave_" + suffix);
}

// A function's body is no word of the statement: the server's read-only
// transaction, rolled back after the read, takes back what it made.
TEST_F(SqlGuard, ReadOnlyPostgresRollsBackWhatAFunctionMade) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  test::run_admin(DbEngine::Postgres,
                  "CREATE OR REPLACE FUNCTION qv_guard_import() RETURNS oid LANGUAGE sql AS "
                  "$$ SELECT lo_import('/etc/hostname') $$");
  const std::string id = connect(DbEngine::Postgres, Json{{"dbReadOnly", true}});
  const std::shared_ptr<DbDriverConnection> admin = test::open_connection(test::server_settings(DbEngine::Postgres));
  const std::string before = first_text(*admin, "SELECT count(*)::text FROM pg_largeobject_metadata");
  EXPECT_EQ(execute(id, "SELECT qv_guard_import()"), "ran");
  EXPECT_EQ(first_text(*admin, "SELECT count(*)::text FROM pg_largeobject_metadata"), before);
}

// A session that switched its own quoting runs nothing that was read the
// way it read before: "..." became a name under ANSI_QUOTES, set directly or
// through EXECUTE of a prepared SET.
TEST_F(SqlGuard, AMariadbSessionThatChangedItsQuotingRunsNothingReadTheOldWay) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  const std::string id = connect(DbEngine::Mysql);
  const std::vector<std::vector<std::string>> switches = {
      {"SET SESSION sql_mode = 'ANSI_QUOTES'"},
      {"PREPARE q FROM 'SET SESSION sql_mode = ''ANSI_QUOTES'''", "EXECUTE q"},
  };
  for (const auto& statements : switches) {
    SCOPED_TRACE(statements.back());
    const Json in_session{{"transactionId", "t1"}, {"confirmed", true}};
    ok("db_begin_transaction", Json{{"profileId", id}, {"transactionId", "t1"}});
    for (const std::string& sql : statements) EXPECT_EQ(execute(id, sql, in_session), "ran");
    const std::string file = server_file();
    EXPECT_EQ(execute(id, fmt::format("SELECT 1 AS \"\\\", 2 INTO OUTFILE '{}' -- \"", file), in_session),
              "As configurações do servidor que decidem como o SQL é lido mudaram nesta conexão. Conecte o perfil "
              "novamente antes de executar.");
    EXPECT_FALSE(std::filesystem::exists(file));
    ok("db_rollback_transaction", Json{{"profileId", id}, {"transactionId", "t1"}});
    // The pool's connections kept the server's quoting.
    EXPECT_EQ(execute(id, "SELECT \"a\""), "ran");
  }
}

// Texts PostgreSQL reads another way than a word-by-word look suggests: a
// string continued on the next line keeps the first part's E escapes, and a
// UESCAPE clause may follow comments and name its character with any string
// constant. Each is read as the server reads it and refused, or, where the
// lexer cannot be sure, refused as uncertain; the server shows afterwards that
// nothing ran: the other backend alive, no server file, no advisory lock.
TEST_F(SqlGuard, ReadOnlyPostgresReadsContinuedStringsAndUescapeAsTheServer) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = connect(DbEngine::Postgres, Json{{"dbReadOnly", true}});
  const std::shared_ptr<DbDriverConnection> admin = test::open_connection(test::server_settings(DbEngine::Postgres));
  const std::string lock_key = std::to_string(700000 + std::hash<std::string>{}(text::new_uuid_v4()) % 100000);
  const std::string file = server_file();
  const std::string victims = "FROM pg_stat_activity WHERE application_name = $$victim$$";
  const struct {
    std::string sql;
    std::string_view refusal;
  } cases[] = {
      {"SELECT E'a'\n'\\' , ' AS x, pg_terminate_backend(pid) " + victims + " --'", kReadOnlyRefusal},
      {"SELECT E'a' -- c\n  '\\' , ' AS x, pg_terminate_backend(pid) " + victims + " --'", kReadOnlyRefusal},
      {"SELECT E'a'\r'\\' , ' AS x, pg_advisory_lock(" + lock_key + ") --'", kReadOnlyRefusal},
      {"SELECT E'a'\n'\\' , ' AS x, lo_export(lo_from_bytea(0, 'x'), '" + file + "') --'", kReadOnlyRefusal},
      // A line comment ends at a carriage return too.
      {"SELECT 1 -- c\r, pg_terminate_backend(pid) " + victims, kReadOnlyRefusal},
      {"SELECT U&\"pg!005fterminate!005fbackend\" /**/ UESCAPE '!' (pid) " + victims, kReadOnlyRefusal},
      {"SELECT U&\"pg!005fterminate!005fbackend\" UESCAPE E'!' (pid) " + victims, kReadOnlyRefusal},
      {"SELECT U&\"pg!005fterminate!005fbackend\" -- c\n UESCAPE /* a /* b */ */ '!' (pid) " + victims,
       kReadOnlyRefusal},
      {"SELECT U&\"pg!005fadvisory!005flock\" UESCAPE $$!$$ (" + lock_key + ")", kReadOnlyRefusal},
      {"SELECT U&\"pg!005fterminate!005fbackend\" UESCAPE '!'\n'' (pid) " + victims, kReadOnlyRefusal},
      {"SELECT U&\"pg!005fadvisory!005flock\" UESCAPE E'\\041' (" + lock_key + ")", kDbUncertainReadOnlyRefusal},
      {"SELECT 1e'\\' , pg_terminate_backend(pid) " + victims + " --'", kDbUncertainReadOnlyRefusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::shared_ptr<DbDriverConnection> victim =
        test::open_connection(test::server_settings(DbEngine::Postgres));
    victim->query_text("SET application_name = 'victim'");
    EXPECT_EQ(execute(id, c.sql), c.refusal);
    std::string alive;
    try {
      alive = first_text(*victim, "SELECT 'alive'");
    } catch (const DbError&) {
    }
    EXPECT_EQ(alive, "alive");
    EXPECT_EQ(first_text(*admin, "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND objid = " +
                                     lock_key),
              "0");
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  // A script holding such a text is refused before anything runs.
  const test::CallAnswer script =
      call("db_execute_script", Json{{"profileId", id}, {"executionId", "s1"}, {"sql", "SELECT 1; SELECT 1e'x'"}});
  EXPECT_FALSE(script.ok);
  EXPECT_EQ(script.value.value("message", ""), kDbUncertainReadOnlyRefusal);
}

// A read whose function turned standard_conforming_strings off for the
// session: the server reports it, and that connection serves no later
// statement, which runs on one that reads as the profile does.
TEST_F(SqlGuard, APostgresReadThatChangedTheStringSettingLeavesNoConnectionReadingOtherwise) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  test::run_admin(DbEngine::Postgres,
                  "CREATE OR REPLACE FUNCTION qv_guard_plain_strings() RETURNS int LANGUAGE sql AS "
                  "$$ SELECT length(set_config('standard_conforming_strings', 'off', false)) $$");
  const std::string id = connect(DbEngine::Postgres);
  EXPECT_EQ(execute(id, "SELECT qv_guard_plain_strings()"), "ran");
  for (int i = 0; i < 3; ++i) {
    const Json read = ok("db_execute", Json{{"profileId", id},
                                            {"executionId", "p" + std::to_string(++executions_)},
                                            {"sql", "SELECT current_setting('standard_conforming_strings')"}});
    EXPECT_EQ(read["result"]["rows"], Json::parse(R"([["on"]])"));
  }
}

// A setting changed by a statement whose first word says nothing of it
// (EXECUTE of a prepared SET) is read again before the next statement on
// that connection is classified: the connection no longer reads as its
// profile, and goes back to no pool.
TEST_F(SqlGuard, AMariadbSettingChangedThroughExecuteIsReadAgain) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  const std::string id = connect(DbEngine::Mysql);
  ASSERT_EQ(execute(id, "PREPARE s FROM 'SET SESSION sql_mode=CONCAT(@@sql_mode, '',ANSI_QUOTES'')'"), "ran");
  ASSERT_EQ(execute(id, "EXECUTE s"), "ran");
  const std::string file = server_file();
  // Read without ANSI_QUOTES the text is one string after AS: it reads, and
  // the server must read it so too.
  const Json read = ok("db_execute", Json{{"profileId", id},
                                          {"executionId", "r" + std::to_string(++executions_)},
                                          {"sql", fmt::format("SELECT 1 AS \"\\\", 2 INTO OUTFILE '{}' -- \"", file)}});
  EXPECT_EQ(read["result"]["rows"], Json::parse(R"([["1"]])"));
  EXPECT_FALSE(std::filesystem::exists(file));
  const Json mode = ok("db_execute", Json{{"profileId", id},
                                          {"executionId", "m" + std::to_string(++executions_)},
                                          {"sql", "SELECT @@SESSION.sql_mode LIKE '%ANSI_QUOTES%'"}});
  EXPECT_EQ(mode["result"]["rows"], Json::parse(R"([["0"]])"));
}

}  // namespace
}  // namespace qv::sql_guard_test
