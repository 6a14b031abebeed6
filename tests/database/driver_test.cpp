// The engine drivers against the real servers and SQLite files: parameters,
// one statement per call, streamed rows that stop early, typed reads,
// affected rows, transaction state and cancellation on the server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include "database/driver.h"
#include "db_test_env.h"
#include "runtime/cancellation.h"
#include "support/services.h"
#include "support/scope_exit.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using test::open_connection;

std::string engine_name(const testing::TestParamInfo<DbEngine>& info) {
  switch (info.param) {
    case DbEngine::Postgres: return "Postgres";
    case DbEngine::Mysql: return "Mysql";
    case DbEngine::Sqlite: return "Sqlite";
  }
  return "";
}

// The engine's placeholder for the n-th parameter (from 1).
std::string placeholder(DbEngine engine, int n) {
  return engine == DbEngine::Postgres ? "$" + std::to_string(n) : "?";
}

class Driver : public testing::TestWithParam<DbEngine> {
 protected:
  void SetUp() override {
    QV_REQUIRE_ENGINE(GetParam());
    if (GetParam() == DbEngine::Sqlite) {
      test::write_file(dir_ / "test.db", "");
      settings_ = test::sqlite_settings((dir_ / "test.db").string());
    } else {
      settings_ = test::server_settings(GetParam());
    }
    connection_ = open_connection(settings_);
    // A table name of this test run only: other runs may share the server.
    const std::string test_name = testing::UnitTest::GetInstance()->current_test_info()->name();
    table_ = fmt::format("drv_{}_{:x}", ::getpid(), std::hash<std::string>()(test_name));
    execute("DROP TABLE IF EXISTS " + table_);
  }
  void TearDown() override {
    if (connection_) execute("DROP TABLE IF EXISTS " + table_);
  }

  DbEngine engine() const { return GetParam(); }
  std::uint64_t execute(const std::string& sql, std::vector<DbParam> params = {}) {
    return execute_statement(*connection_, sql, params);
  }
  std::optional<std::string> first(const std::string& sql, std::vector<DbParam> params = {}) {
    auto rows = connection_->query(sql, params);
    if (!rows->next()) return std::nullopt;
    auto text = rows->get_text(0);
    while (rows->next()) {
    }
    return text;
  }
  std::string text_type() const { return engine() == DbEngine::Mysql ? "VARCHAR(200)" : "TEXT"; }

  test::TempDir dir_;
  DbConnectSettings settings_;
  std::shared_ptr<DbDriverConnection> connection_;
  std::string table_;
};

INSTANTIATE_TEST_SUITE_P(Engines, Driver, testing::Values(DbEngine::Postgres, DbEngine::Mysql, DbEngine::Sqlite),
                         engine_name);

TEST_P(Driver, ParametersKeepTheirWholeTextAndNull) {
  execute("CREATE TABLE " + table_ + " (id INTEGER, name " + text_type() + ")");
  const std::string insert = "INSERT INTO " + table_ + " VALUES (" + placeholder(engine(), 1) + ", " +
                             placeholder(engine(), 2) + ")";
  EXPECT_EQ(execute(insert, {DbParam("1"), DbParam("a")}), 1u);
  EXPECT_EQ(execute(insert, {DbParam("2"), DbParam(std::nullopt)}), 1u);
  const std::string count = "SELECT COUNT(*) FROM " + table_ + " WHERE name = " + placeholder(engine(), 1);
  EXPECT_EQ(first(count, {DbParam("a")}), "1");
  // A value with U+0000 never matches the shorter value before it.
  const std::string with_nul("a\0b", 3);
  if (engine() == DbEngine::Postgres) {
    try {
      first(count, {DbParam(with_nul)});
      ADD_FAILURE() << "PostgreSQL took a text with U+0000";
    } catch (const DbError& failure) {
      ASSERT_TRUE(failure.server);
      EXPECT_EQ(failure.server->code, "22021");
    }
  } else {
    EXPECT_EQ(first(count, {DbParam(with_nul)}), "0");
  }
  EXPECT_EQ(first("SELECT COUNT(*) FROM " + table_ + " WHERE name IS NULL"), "1");
  // A parameter holding quotes and a statement stays a value.
  const std::string hostile = "x'); DROP TABLE " + table_ + "; --";
  EXPECT_EQ(execute(insert, {DbParam("3"), DbParam(hostile)}), 1u);
  EXPECT_EQ(first("SELECT name FROM " + table_ + " WHERE id = 3"), hostile);
}

TEST_P(Driver, OneStatementPerCall) {
  execute("CREATE TABLE " + table_ + " (name " + text_type() + ")");
  EXPECT_THROW(first("SELECT 1; SELECT 2"), DbError);
  EXPECT_THROW(connection_->query_text("SELECT 1; SELECT 2")->next(), DbError);
  EXPECT_EQ(first("SELECT 3"), "3");
  // What a backslash means differs between engines; however it is read, no
  // second statement runs.
  const std::string hidden = "DELETE FROM " + table_ + " WHERE name = 'a\\'; DROP TABLE " + table_ + "; --'";
  try {
    execute(hidden);
  } catch (const DbError&) {
  }
  EXPECT_EQ(first("SELECT COUNT(*) FROM " + table_), "0");
  // Blanks and comments after the statement are not a second one.
  EXPECT_EQ(first("SELECT 7 -- trailing comment\n"), "7");
}

TEST_P(Driver, RowsStopAfterTheFirstOnesAndTheConnectionServesAgain) {
  std::string huge;
  switch (engine()) {
    // In the select list the series streams; in FROM it would be built whole first.
    case DbEngine::Postgres: huge = "SELECT generate_series(1, 100000000)"; break;
    case DbEngine::Mysql: huge = "SELECT seq FROM seq_1_to_100000000"; break;
    case DbEngine::Sqlite:
      huge = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000) SELECT x FROM c";
      break;
  }
  const bool both_paths = engine() == DbEngine::Mysql;
  // Stopped, or dropped with a row in hand (a read that gave up midway).
  for (const auto& [prepared, dropped] : {std::pair(true, false), std::pair(true, true), std::pair(false, false),
                                          std::pair(false, true)}) {
    if (!prepared && !both_paths) continue;
    SCOPED_TRACE(dropped ? "dropped" : "stopped");
    auto rows = prepared ? connection_->query(huge, {}) : connection_->query_text(huge);
    ASSERT_EQ(rows->columns().size(), 1u);
    for (std::int64_t expected = 1; expected <= 100; ++expected) {
      ASSERT_TRUE(rows->next());
      ASSERT_EQ(rows->get_text(0), std::to_string(expected));
    }
    if (!dropped) {
      rows->stop();
      EXPECT_FALSE(rows->next());
    }
    rows.reset();
    EXPECT_FALSE(connection_->is_broken());
    EXPECT_EQ(first("SELECT 41 + 1"), "42");
  }
  EXPECT_TRUE(connection_->settle_cancels(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

TEST_P(Driver, AffectedRowsColumnsAndTypedReads) {
  execute("CREATE TABLE " + table_ + " (id INTEGER, name " + text_type() + ")");
  EXPECT_EQ(execute("INSERT INTO " + table_ + " VALUES (1, 'a'), (2, 'b'), (3, 'b')"), 3u);
  EXPECT_EQ(execute("UPDATE " + table_ + " SET name = 'b' WHERE name = 'b'"), 2u);  // found rows on MySQL
  EXPECT_EQ(execute("DELETE FROM " + table_ + " WHERE id = 1"), 1u);

  std::string sql;
  switch (engine()) {
    case DbEngine::Postgres:
      sql = "SELECT 42::int8 AS i, 1.5::float8 AS f, 'x'::text AS s, NULL::text AS n, '\\x00ff'::bytea AS b";
      break;
    case DbEngine::Mysql: sql = "SELECT CAST(42 AS SIGNED) AS i, CAST(1.5 AS DOUBLE) AS f, 'x' AS s, NULL AS n, X'00FF' AS b"; break;
    case DbEngine::Sqlite: sql = "SELECT 42 AS i, 1.5 AS f, 'x' AS s, NULL AS n, X'00FF' AS b"; break;
  }
  auto rows = connection_->query(sql, {});
  ASSERT_TRUE(rows->next());
  std::vector<std::string> names;
  for (const auto& column : rows->columns()) names.push_back(column.name);
  EXPECT_EQ(names, (std::vector<std::string>{"i", "f", "s", "n", "b"}));
  EXPECT_EQ(rows->get_i64(0), 42);
  EXPECT_EQ(rows->get_u64(0), 42u);
  EXPECT_EQ(rows->get_text(0), "42");
  EXPECT_EQ(rows->get_f64(1), 1.5);
  EXPECT_EQ(rows->get_text(2), "x");
  EXPECT_TRUE(rows->is_null(3));
  EXPECT_EQ(rows->get_text(3), std::nullopt);
  EXPECT_EQ(rows->get_bytes(4), std::string("\0\xff", 2));
  EXPECT_THROW(rows->get_i64(2), DbError);
  EXPECT_THROW(rows->get_f64(0), DbError);
  EXPECT_THROW(rows->get_text(9), DbError);
  EXPECT_FALSE(rows->next());
  if (engine() == DbEngine::Postgres) {
    EXPECT_EQ(rows->columns()[0].type, 20u);  // int8
  } else if (engine() == DbEngine::Mysql) {
    EXPECT_TRUE(rows->columns()[0].type == 3u || rows->columns()[0].type == 8u);  // LONG or LONGLONG
  }
}

// A value gives the same bytes however it is read: copied out, seen where
// the driver holds it, or handed over in pieces (MySQL's prepared rows read
// past their buffer at offsets, PostgreSQL's bytea decoded from its hex or
// escape form), pieces cut inside a character included.
TEST_P(Driver, AValueReadsTheSameWhereverItLies) {
  std::vector<std::string> reads;
  switch (engine()) {
    case DbEngine::Postgres:
      reads = {"SELECT repeat('€', 1000000), decode(repeat('ab00', 1310720), 'hex'), 'x'::text, NULL::bytea"};
      break;
    case DbEngine::Mysql: reads = {"SELECT REPEAT('€', 1000000), REPEAT(X'AB00', 1310720), 'x', NULL"}; break;
    case DbEngine::Sqlite:
      reads = {"SELECT printf('%.*c', 3000000, '~'), zeroblob(2621440), 'x', NULL"};
      break;
  }
  for (const std::string& sql : reads) {
    SCOPED_TRACE(sql);
    auto rows = connection_->query(sql, {});
    ASSERT_TRUE(rows->next());
    for (std::size_t column = 0; column < 3; ++column) {
      const std::optional<std::string> whole = rows->get_bytes(column);
      ASSERT_TRUE(whole);
      std::string joined;
      std::size_t pieces = 0;
      EXPECT_TRUE(rows->read_bytes_in_pieces(column, [&](std::string_view piece) {
        joined.append(piece);
        ++pieces;
      }));
      EXPECT_EQ(joined.size(), whole->size());
      EXPECT_TRUE(joined == *whole) << "column " << column;
      if (const auto length = rows->bytes_length(column)) EXPECT_EQ(*length, whole->size());
      std::string_view view;
      if (rows->view_bytes(column, view)) EXPECT_TRUE(view == *whole) << "column " << column;
    }
    EXPECT_GE(rows->get_bytes(1)->size(), 2621440u);
    EXPECT_FALSE(rows->read_bytes_in_pieces(3, [](std::string_view) { ADD_FAILURE() << "a piece of NULL"; }));
    EXPECT_FALSE(rows->bytes_length(3));
    EXPECT_FALSE(rows->next());
  }
  if (engine() == DbEngine::Postgres) {
    execute("SET bytea_output = 'escape'");
    auto rows = connection_->query("SELECT '\\x00ff5c'::bytea", {});
    ASSERT_TRUE(rows->next());
    EXPECT_FALSE(rows->bytes_length(0));
    std::string joined;
    EXPECT_TRUE(rows->read_bytes_in_pieces(0, [&](std::string_view piece) { joined.append(piece); }));
    EXPECT_EQ(joined, std::string("\0\xff\\", 3));
    EXPECT_EQ(rows->get_bytes(0), joined);
  }
}

TEST_P(Driver, TransactionStateIsWhatTheConnectionReports) {
  execute("CREATE TABLE " + table_ + " (id INTEGER)");
  EXPECT_EQ(connection_->transaction_state(), DbTransactionState::Idle);
  connection_->begin();
  EXPECT_EQ(connection_->transaction_state(), DbTransactionState::InTransaction);
  execute("INSERT INTO " + table_ + " VALUES (1)");
  if (engine() == DbEngine::Postgres) {
    EXPECT_THROW(execute("SELECT * FROM no_such_table_here"), DbError);
    EXPECT_EQ(connection_->transaction_state(), DbTransactionState::Failed);
  }
  connection_->rollback();
  EXPECT_EQ(connection_->transaction_state(), DbTransactionState::Idle);
  EXPECT_EQ(first("SELECT COUNT(*) FROM " + table_), "0");
  // A transaction a statement opens is seen as well: no word is trusted.
  execute(engine() == DbEngine::Mysql ? "START TRANSACTION" : "BEGIN");
  EXPECT_EQ(connection_->transaction_state(), DbTransactionState::InTransaction);
  connection_->commit();
  EXPECT_EQ(connection_->transaction_state(), DbTransactionState::Idle);
  EXPECT_TRUE(connection_->autocommit());
  if (engine() == DbEngine::Mysql) {
    execute("SET autocommit = 0");
    EXPECT_FALSE(connection_->autocommit());
  }
}

// A statement the server runs for long, and how the server shows it running.
struct LongStatement {
  std::string sql;
  std::string running;  // counts the sessions running it
};

LongStatement long_statement(DbEngine engine) {
  if (engine == DbEngine::Postgres) {
    return {"SELECT pg_sleep(60) /* qv-long */",
            "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%qv-long */'"};
  }
  return {"SELECT SUM(seq % 7) FROM seq_1_to_100000000000 /* qv-long */",
          "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE 'SELECT SUM(%qv-long */'"};
}

TEST_P(Driver, CancellingTheTokenStopsTheStatementOnTheServer) {
  if (engine() == DbEngine::Sqlite) {
    // SQLite runs in this process: the interrupt reaches the statement itself.
    std::atomic<bool> done{false};
    std::thread canceller([&] {
      while (!done) {
        connection_->cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    test::ScopeExit stop_cancelling([&] {
      done = true;
      canceller.join();
    });
    try {
      first("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c");
      ADD_FAILURE() << "the statement ran to an end";
    } catch (const DbError& failure) {
      ASSERT_TRUE(failure.server);
      EXPECT_EQ(failure.server->code, "9");  // SQLITE_INTERRUPT
    }
    stop_cancelling.now();
    EXPECT_EQ(first("SELECT 1"), "1");
    return;
  }
  const LongStatement statement = long_statement(engine());
  auto watcher = open_connection(settings_);
  CancellationToken token;
  // Cancels once the server shows the statement running, or at the limit
  // all the same, so that a fault fails below instead of hanging here.
  bool seen = false;
  std::thread canceller([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(seen = query_first_text(*watcher, statement.running) == std::optional<std::string>("1")) &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    token.cancel();
  });
  std::optional<std::string> code;
  try {
    auto rows = connection_->query(statement.sql, {}, &token);
    while (rows->next()) {
    }
  } catch (const DbError& failure) {
    code = failure.server ? failure.server->code : failure.detail;
  }
  canceller.join();
  EXPECT_TRUE(seen) << "the server never showed the statement running within 30 s";
  EXPECT_EQ(code, engine() == DbEngine::Postgres ? "57014" : "1317");
  EXPECT_TRUE(connection_->settle_cancels(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  // MariaDB clears a thread's statement text only after it has sent the
  // error, so the list may show it for a moment longer; a statement still
  // running would stay there.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::optional<std::string> running = query_first_text(*watcher, statement.running);
  while (running != std::optional<std::string>("0") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running = query_first_text(*watcher, statement.running);
  }
  EXPECT_EQ(running, "0");
  EXPECT_EQ(first("SELECT 1"), "1");
}

// Reads whose text ran before are kept prepared on the connection: the
// answers stay those of the statement as written when the table changes
// shape, when the user drops every prepared statement, inside a
// transaction (where nothing is kept) and for texts the server refuses,
// and the connection keeps a bounded number of them.
TEST(DriverPostgres, RepeatedReadsAreKeptPreparedAndAnswerAsWritten) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  auto connection = open_connection(test::server_settings(DbEngine::Postgres));
  const std::string table = fmt::format("drv_kept_{}", ::getpid());
  execute_statement(*connection, "DROP TABLE IF EXISTS " + table);
  execute_statement(*connection, "CREATE TABLE " + table + " (id int, name text)");
  execute_statement(*connection, "INSERT INTO " + table + " VALUES (1, 'a'), (2, 'b')");
  const auto read = [&](const std::string& sql, std::vector<DbParam> params = {}) {
    std::vector<std::string> lines;
    auto rows = connection->query_cached(sql, params);
    while (rows->next()) {
      std::string line;
      for (std::size_t i = 0; i < rows->columns().size(); ++i) line += (i ? "|" : "") + rows->get_text(i).value_or("-");
      lines.push_back(line);
    }
    return lines;
  };
  const auto kept = [&] {
    return std::stoi(query_first_text(*connection, "SELECT count(*) FROM pg_prepared_statements").value_or("-1"));
  };
  const std::string all = "SELECT * FROM " + table + " ORDER BY id";
  const std::vector<std::string> two{"1|a", "2|b"};
  EXPECT_EQ(read(all), two);
  EXPECT_EQ(kept(), 0);  // a text seen once is not kept
  EXPECT_EQ(read(all), two);
  EXPECT_EQ(kept(), 1);
  EXPECT_EQ(read(all), two);
  EXPECT_EQ(kept(), 1);

  // The kept statement's result no longer fits the table: run as new.
  execute_statement(*connection, "ALTER TABLE " + table + " ADD COLUMN extra int DEFAULT 7");
  const std::vector<std::string> three{"1|a|7", "2|b|7"};
  EXPECT_EQ(read(all), three);
  EXPECT_EQ(read(all), three);
  EXPECT_EQ(kept(), 1);
  // The user dropped every prepared statement of the session: the text runs
  // as new, and is kept again from its next run on.
  execute_statement(*connection, "DEALLOCATE ALL");
  EXPECT_EQ(read(all), three);
  EXPECT_EQ(kept(), 0);
  EXPECT_EQ(read(all), three);
  EXPECT_EQ(kept(), 1);

  // Parameters go with each run.
  const std::string by_id = "SELECT name FROM " + table + " WHERE id = $1";
  for (const auto& [id, name] : {std::pair("1", "a"), std::pair("2", "b"), std::pair("1", "a")}) {
    EXPECT_EQ(read(by_id, {DbParam(id)}), std::vector<std::string>{name});
  }
  EXPECT_EQ(kept(), 2);

  // Inside a transaction nothing is prepared or used.
  connection->begin();
  const std::string inside = "SELECT count(*) FROM " + table;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read(inside), std::vector<std::string>{"2"});
  EXPECT_EQ(read(all), three);
  EXPECT_EQ(kept(), 2);
  connection->rollback();

  // A text the server refuses fails alike every time.
  for (int i = 0; i < 3; ++i) {
    try {
      read("SELECT missing_column FROM " + table);
      ADD_FAILURE() << "an unknown column was read";
    } catch (const DbError& failure) {
      ASSERT_TRUE(failure.server);
      EXPECT_EQ(failure.server->code, "42703");
    }
  }
  EXPECT_FALSE(connection->is_broken());

  // Many texts: the oldest kept ones make room.
  for (int i = 0; i < 40; ++i) {
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(read(fmt::format("SELECT {}", i)), std::vector<std::string>{std::to_string(i)});
    }
  }
  EXPECT_LE(kept(), 32);
  EXPECT_GE(kept(), 30);
  EXPECT_EQ(read(all), three);
  execute_statement(*connection, "DROP TABLE " + table);
}

// Two reads sent together: the first's rows, then the second's, whichever
// of them fails and wherever the pair is left, and the connection serves
// the next statement afterwards. Only a kept first text outside a
// transaction pairs.
TEST(DriverPostgres, PairedReadsComeInTurnAndLeaveTheConnectionReady) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  auto connection = open_connection(test::server_settings(DbEngine::Postgres));
  // In the select list the series streams.
  const std::string first = "SELECT generate_series(1, $1::int)";
  const auto texts = [](DbRows& rows, std::size_t at_most = SIZE_MAX) {
    std::vector<std::string> out;
    while (out.size() < at_most && rows.next()) out.push_back(rows.get_text(0).value_or("-"));
    return out;
  };
  const auto failure_of = [&](const std::function<void()>& read) -> std::string {
    try {
      read();
    } catch (const DbError& failure) {
      return failure.server ? failure.server->code : failure.detail;
    }
    return "read";
  };
  const auto ready = [&] {
    // A stop asked of a read left midway reaches the server first.
    EXPECT_TRUE(connection->settle_cancels(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_FALSE(connection->is_broken());
    EXPECT_EQ(query_first_text(*connection, "SELECT 'ready'"), "ready");
  };
  const DbParam three[] = {std::string("3")};
  const DbParam letter[] = {std::string("a")};

  EXPECT_EQ(connection->query_pair(first, three, "SELECT 1", {}), nullptr);  // the first not kept yet
  for (int run = 0; run < 2; ++run) {
    auto rows = connection->query_cached(first, three);
    EXPECT_EQ(texts(*rows), (std::vector<std::string>{"1", "2", "3"}));
  }

  {
    auto pair = connection->query_pair(first, three, "SELECT $1::text || 'x'", letter);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(texts(pair->first()), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(texts(pair->second()), std::vector<std::string>{"ax"});
  }
  ready();
  {
    // The second fails on the server; the first's rows were whole.
    auto pair = connection->query_pair(first, three, "SELECT 1 / 0", {});
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(texts(pair->first()), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(failure_of([&] { texts(pair->second()); }), "22012");
  }
  ready();
  // The first fails before its first row, as query() does, and the second
  // never runs: it would have added a row.
  const std::string table = fmt::format("drv_pair_{}", ::getpid());
  execute_statement(*connection, "DROP TABLE IF EXISTS " + table);
  execute_statement(*connection, "CREATE TABLE " + table + " (v int)");
  const DbParam wrong[] = {std::string("x")};
  EXPECT_EQ(failure_of([&] { connection->query_pair(first, wrong, "INSERT INTO " + table + " VALUES (1)", {}); }),
            "22P02");
  ready();
  EXPECT_EQ(query_first_text(*connection, "SELECT count(*) FROM " + table), "0");
  execute_statement(*connection, "DROP TABLE " + table);
  // Left after one row of either read, or before any: the rest is drained.
  for (const bool into_second : {false, true}) {
    // The second is asked for once the first is read to its end.
    const DbParam count[] = {std::string(into_second ? "3" : "100000000")};
    auto pair = connection->query_pair(first, count, "SELECT generate_series(1, 100000000)", {});
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(texts(pair->first(), 1), std::vector<std::string>{"1"});
    if (into_second) EXPECT_EQ(texts(pair->second(), 1), std::vector<std::string>{"1"});
    pair.reset();
    ready();
  }
  connection->query_pair(first, three, "SELECT 1", {}).reset();
  ready();

  connection->begin();
  EXPECT_EQ(connection->query_pair(first, three, "SELECT 1", {}), nullptr);
  connection->rollback();
  ready();
  // Statements too long to be written whole before a result is read are
  // not paired: with the server blocked sending, the two would wait on each
  // other.
  const DbParam long_value[] = {std::string(64 * 1024, 'v')};
  EXPECT_EQ(connection->query_pair(first, three, "SELECT length($1)", long_value), nullptr);
  EXPECT_EQ(connection->query_pair(first, three, "SELECT '" + std::string(64 * 1024, 'v') + "'", {}), nullptr);
  ready();
}

// A session reset sent behind a pipeline runs whatever the pipeline did:
// what its statements left on the session (a setting, the role, a session
// lock, a temporary table, a cursor kept past its transaction, LISTEN, a
// sequence's last value) is gone and the read-only setting is back, also
// after a first statement that failed. Statements that ran in the
// transaction the pipeline began leave only what outlives its rollback (a
// session lock), also when one failed. A statement of SQL's PREPARE, which
// could answer for the reset's kept questions, makes the reset decline:
// it is to be run apart. The connection says so once; a statement sent
// since, or a pipeline sent without the reset, leaves the reset to be run.
TEST(DriverPostgres, ASessionResetSentBehindAPipelineRunsWhateverThePipelineDid) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  // The role a read takes the session to, which the reset must give back.
  QV_REQUIRE_SERVICE("QV_TEST_PG_LIMITED_USER");
  DbConnectSettings settings = test::server_settings(DbEngine::Postgres);
  settings.read_only = true;
  auto connection = open_connection(settings);
  auto admin = open_connection(test::server_settings(DbEngine::Postgres));
  const std::string key = std::to_string(850000 + ::getpid() % 100000);
  const auto settled = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  // Runs the pipeline (its first statement kept by its second ask), reads
  // every statement's rows, and says whether the reset answered in full.
  const std::string first = "SELECT 1 / $1::int";
  const auto pipelined = [&](const std::vector<std::string>& texts, const std::string& divisor, bool reset) {
    std::vector<DbPipelined> then;
    for (const std::string& text : texts) then.push_back({text, {}});
    const DbParam params[] = {divisor};
    std::unique_ptr<DbPipeline> pipeline = connection->query_pipeline(first, params, then, reset);
    if (!pipeline) pipeline = connection->query_pipeline(first, params, then, reset);
    EXPECT_NE(pipeline, nullptr);
    if (!pipeline) return false;
    try {
      for (std::size_t i = 0; i <= then.size(); ++i) {
        DbRows& rows = pipeline->next();
        while (rows.next()) {
        }
      }
    } catch (const DbError&) {
      // A failed statement: the rest did not run.
    }
    pipeline.reset();
    EXPECT_FALSE(connection->is_broken());
    EXPECT_EQ(connection->transaction_state(), DbTransactionState::Idle);
    return connection->finish_pipelined_reset(settled());
  };
  const auto text_of = [](DbDriverConnection& on, const std::string& sql) -> std::string {
    try {
      return query_first_text(on, sql).value_or("");
    } catch (const DbError& failure) {
      return failure.server ? failure.server->code : failure.detail;
    }
  };
  const std::string sequence = "qv_left_seq_" + key;
  execute_statement(*admin, "CREATE SEQUENCE IF NOT EXISTS " + sequence);
  const std::string locks = "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND objid = " + key;
  const std::string lock = "SELECT pg_advisory_lock(" + key + ")";
  const std::string limited = *test::service_env("QV_TEST_PG_LIMITED_USER");
  const struct {
    std::vector<std::string> then;
    std::string divisor;
    std::string check;  // on the connection, or on another where it names pg_locks
    std::string expected;
    bool answered = true;
  } cases[] = {
      {{"SET search_path = pg_temp"}, "1", "SELECT current_setting('search_path')", "\"$user\", public"},
      {{"SET SESSION AUTHORIZATION " + limited}, "1", "SELECT current_user::text",
       settings.username},
      {{lock}, "1", locks, "0"},
      {{"PREPARE qv_left AS SELECT 1"}, "1", "SELECT count(*)::text FROM pg_prepared_statements WHERE from_sql", "0",
       false},
      {{"CREATE TEMP TABLE qv_left (a int)"}, "1", "SELECT (to_regclass('pg_temp.qv_left') IS NULL)::text", "true"},
      {{"DECLARE qv_left CURSOR WITH HOLD FOR SELECT 1"}, "1",
       "SELECT count(*)::text FROM pg_cursors WHERE name = 'qv_left'", "0"},
      {{"LISTEN qv_left"}, "1", "SELECT count(*)::text FROM pg_listening_channels()", "0"},
      {{"SELECT nextval('public." + sequence + "')"}, "1", "SELECT lastval()::text", "55000"},  // not yet defined
      // Inside the transaction the pipeline began: a setting and a lock,
      // then a read that failed before its ROLLBACK.
      {{"BEGIN READ ONLY", "SET search_path = pg_temp", lock, "SELECT 1"}, "1", locks, "0"},
      {{"BEGIN READ ONLY", "SET search_path = pg_temp", lock, "SELECT 1 / 0", "ROLLBACK"}, "1",
       "SELECT current_setting('search_path')", "\"$user\", public"},
      // A first statement that failed: nothing after it ran but the reset,
      // which ends the setting made before.
      {{lock}, "0", "SELECT current_setting('search_path')", "\"$user\", public"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.then.back());
    // A transaction the pipeline begins finds the session as a reset left
    // it, as every pooled one does; other statements find it changed.
    if (c.then.front().starts_with("BEGIN")) {
      connection->reset_session(settled());
    } else {
      execute_statement(*connection, "SET default_transaction_read_only = off");
      execute_statement(*connection, "SET search_path = pg_temp");
    }
    EXPECT_EQ(pipelined(c.then, c.divisor, true), c.answered);
    if (!c.answered) connection->reset_session(settled());
    EXPECT_EQ(text_of(c.check.find("pg_locks") != std::string::npos ? *admin : *connection, c.check), c.expected);
    EXPECT_EQ(text_of(*connection, "SHOW default_transaction_read_only"), "on");
  }
  EXPECT_EQ(text_of(*admin, locks), "0");

  // Said once, and only while nothing else went on the connection.
  EXPECT_TRUE(pipelined({"SELECT 1"}, "1", true));
  EXPECT_FALSE(connection->finish_pipelined_reset(settled()));
  EXPECT_FALSE(pipelined({"SELECT 1"}, "1", false));
  const DbParam one[] = {std::string("1")};
  std::unique_ptr<DbPipeline> pipeline = connection->query_pipeline(first, one, {}, true);
  ASSERT_NE(pipeline, nullptr);
  pipeline.reset();
  EXPECT_EQ(text_of(*connection, "SELECT 'next'"), "next");
  EXPECT_FALSE(connection->finish_pipelined_reset(settled()));
  execute_statement(*admin, "DROP SEQUENCE " + sequence);
}

// A kept statement never runs what its text run afresh would not: a text
// the driver refuses stays refused, a preparation the server cancelled is
// not followed by a run, and a failure of the run itself (here one a
// function raises after taking a sequence value) is not retried.
TEST(DriverPostgres, KeptStatementsNeverRunWhatTheirTextWouldNot) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const DbConnectSettings settings = test::server_settings(DbEngine::Postgres);
  auto connection = open_connection(settings);
  const auto run = [&](const std::string& sql) {
    auto rows = connection->query_cached(sql, {});
    while (rows->next()) {
    }
  };
  const auto failure_code = [&](const std::string& sql) -> std::string {
    try {
      run(sql);
    } catch (const DbError& failure) {
      return failure.server ? failure.server->code : failure.detail;
    }
    return "ran";
  };

  // Text holding U+0000: libpq would prepare only what comes before it.
  const std::string with_nul = std::string("SELECT 1 AS one\0 WHERE false", 28);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(failure_code(with_nul), "statement text holds U+0000") << "run " << i;

  const std::string suffix = std::to_string(::getpid());
  const std::string gate = "drv_gate_" + suffix;
  const std::string log = "drv_log_" + suffix;
  const std::string sequence = "drv_seq_" + suffix;
  const std::string raising = "drv_raise_" + suffix;
  execute_statement(*connection, "DROP TABLE IF EXISTS " + gate + ", " + log);
  execute_statement(*connection, "DROP SEQUENCE IF EXISTS " + sequence);
  execute_statement(*connection, "CREATE TABLE " + gate + " (v int)");
  execute_statement(*connection, "INSERT INTO " + gate + " VALUES (1)");
  execute_statement(*connection, "CREATE TABLE " + log + " (v int)");
  execute_statement(*connection, "CREATE SEQUENCE " + sequence);
  execute_statement(*connection, "CREATE OR REPLACE FUNCTION " + raising +
                                     "() RETURNS int LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'not here' USING "
                                     "ERRCODE = '0A000'; END$$");
  const auto count = [&](const std::string& sql) { return query_first_text(*connection, sql).value_or("-"); };

  // The second run prepares; the server cancels that while it waits for a
  // lock on the table, and the insert must not run after all.
  const std::string insert = "INSERT INTO " + log + " SELECT v FROM " + gate + " RETURNING v";
  run(insert);
  const std::string backend = count("SELECT pg_backend_pid()");
  auto holder = open_connection(settings);
  holder->begin();
  execute_statement(*holder, "LOCK TABLE " + gate + " IN ACCESS EXCLUSIVE MODE");
  std::string second;
  std::thread inserter([&] { second = failure_code(insert); });
  const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + backend + " AND wait_event_type = 'Lock'";
  // Waits for the insert to wait on the lock, up to a limit: past it the
  // test fails, and the commit below still lets the insert go.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool blocked = false;
  while (!(blocked = query_first_text(*holder, waiting) == std::optional<std::string>("1")) &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(blocked) << "the second run never waited on the table's lock within 30 s";
  EXPECT_EQ(query_first_text(*holder, "SELECT pg_cancel_backend(" + backend + ")"), "t");
  holder->commit();
  inserter.join();
  EXPECT_EQ(second, "57014");
  EXPECT_EQ(count("SELECT count(*) FROM " + log), "1");

  // The run fails after its side effect: the statement ran, and runs no
  // second time.
  const std::string take = "SELECT nextval('" + sequence + "'), " + raising + "()";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(failure_code(take), "0A000") << "run " << i;
  EXPECT_EQ(count("SELECT last_value FROM " + sequence), "3");
  EXPECT_FALSE(connection->is_broken());

  execute_statement(*connection, "DROP FUNCTION " + raising + "()");
  execute_statement(*connection, "DROP SEQUENCE " + sequence);
  execute_statement(*connection, "DROP TABLE " + gate + ", " + log);
}

TEST(DriverMysql, SessionsSpeakUtf8InUtcOverTcpAndReadNoLocalFile) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  DbConnectSettings settings = test::server_settings(DbEngine::Mysql);
  settings.host = "localhost";  // Connector/C alone would take this to a Unix socket
  auto connection = open_connection(settings);
  EXPECT_EQ(query_first_text(*connection, "SELECT @@session.time_zone"), "+00:00");
  EXPECT_EQ(query_first_text(*connection, "SELECT @@session.character_set_client"), "utf8mb4");
  EXPECT_NE(query_first_text(*connection,
                             "SELECT HOST FROM information_schema.processlist WHERE ID = CONNECTION_ID()")
                .value_or("")
                .find(':'),
            std::string::npos);
  execute_statement(*connection, "CREATE TEMPORARY TABLE local_file (line TEXT)");
  EXPECT_THROW(execute_statement(*connection, "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE local_file"),
               DbError);
}

TEST(DriverSqlite, OpensTheLiteralPathAndNeverCreatesIt) {
  test::TempDir dir;
  const auto missing = dir / "missing.db";
  EXPECT_THROW(open_connection(test::sqlite_settings(missing.string())), DbError);
  EXPECT_FALSE(std::filesystem::exists(missing));
  // A name that reads like a URI is a file name like any other.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_THROW(open_connection(test::sqlite_settings("file:missing.db?mode=rwc")), DbError);
  EXPECT_THROW(open_connection(test::sqlite_settings(":memory:")), DbError);
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // Read-only: writes fail and the journal mode is left as it was.
  test::write_file(dir / "ro.db", "");
  auto read_only = open_connection(test::sqlite_settings((dir / "ro.db").string(), true));
  try {
    execute_statement(*read_only, "CREATE TABLE t (x)");
    ADD_FAILURE() << "a read-only file took a write";
  } catch (const DbError& failure) {
    ASSERT_TRUE(failure.server);
    EXPECT_EQ(failure.server->code, "8");  // SQLITE_READONLY
  }
  EXPECT_EQ(query_first_text(*read_only, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(query_first_text(*read_only, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(query_first_text(*read_only, "PRAGMA cache_size"), "-16000");
  test::write_file(dir / "rw.db", "");
  auto writable = open_connection(test::sqlite_settings((dir / "rw.db").string()));
}

}  // namespace
}  // namespace qv
