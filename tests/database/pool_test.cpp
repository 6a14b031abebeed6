// The connection pool: arrival order, time-outs, taking an idle connection
// without waiting, closing, clean returns, retirement and the opening
// deadline.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "database/connection.h"
#include "database/pool.h"
#include "db_test_env.h"
#include "logging/log.h"
#include "runtime/waits.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "text/uuid.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Which physical connection a lease holds.
std::string identity(DbDriverConnection& connection) {
  switch (connection.engine()) {
    case DbEngine::Postgres: return query_first_text(connection, "SELECT pg_backend_pid()").value_or("");
    case DbEngine::Mysql: return query_first_text(connection, "SELECT CONNECTION_ID()").value_or("");
    case DbEngine::Sqlite: {
      // Each SQLite connection has temporary tables of its own.
      execute_statement(connection, "CREATE TEMP TABLE IF NOT EXISTS qv_identity (id TEXT)");
      if (auto id = query_first_text(connection, "SELECT id FROM qv_identity")) return *id;
      const std::string id = text::new_uuid_v4();
      execute_statement(connection, "INSERT INTO qv_identity VALUES ('" + id + "')");
      return id;
    }
  }
  return "";
}

class Pool : public testing::Test {
 protected:
  void TearDown() override { clear_wait_overrides(); }

  DbPool sqlite_pool(std::size_t max, std::size_t min) {
    const auto path = dir_ / "pool.db";
    if (!std::filesystem::exists(path)) test::write_file(path, "");
    DbPoolOptions options;
    options.max_connections = max;
    options.min_connections = min;
    DbPool pool = EnginePool::create(DbEngine::Sqlite, options, make_connector(test::sqlite_settings(path.string())));
    pool->open();
    return pool;
  }
  DbPool server_pool(DbEngine engine, std::size_t max, std::size_t min,
                     std::function<void(DbDriverConnection&, DbDeadline)> after_connect = {}) {
    DbPoolOptions options;
    options.max_connections = max;
    options.min_connections = min;
    options.after_connect = std::move(after_connect);
    DbPool pool = EnginePool::create(engine, options, make_connector(test::server_settings(engine)));
    pool->open();
    return pool;
  }

  test::TempDir dir_;
};

TEST_F(Pool, WaitersAreServedInArrivalOrderAndTimeOut) {
  DbPool pool = sqlite_pool(1, 1);
  std::optional<PooledConnection> held = pool->acquire();
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      PooledConnection lease = pool->acquire();
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    ASSERT_TRUE(eventually([&] { return pool->waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held.reset();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(pool->size(), 1u);

  override_wait("db.pool.acquire_timeout", 50ms);
  PooledConnection lease = pool->acquire();
  try {
    pool->acquire();
    ADD_FAILURE() << "a second connection of a pool of one";
  } catch (const DbError& failure) {
    EXPECT_EQ(failure.cause, DbErrorCase::PoolTimedOut);
  }
  EXPECT_EQ(pool->waiting(), 0u);
}

TEST_F(Pool, TakingAnIdleConnectionNeverWaitsNorOpens) {
  DbPool pool = sqlite_pool(3, 1);
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_EQ(pool->idle_count(), 1u);
  std::optional<PooledConnection> idle = pool->try_acquire_idle();
  ASSERT_TRUE(idle);
  EXPECT_FALSE(pool->try_acquire_idle());
  EXPECT_EQ(pool->size(), 1u);
  idle.reset();
  EXPECT_EQ(pool->idle_count(), 1u);
  pool->close();
  EXPECT_FALSE(pool->try_acquire_idle());
}

TEST_F(Pool, CloseRefusesAtOnceAndWaitsForLentConnections) {
  DbPool pool = sqlite_pool(1, 1);
  std::optional<PooledConnection> held = pool->acquire();
  auto waiting = std::async(std::launch::async, [&] {
    try {
      pool->acquire();
      return DbErrorCase::Other;
    } catch (const DbError& failure) {
      return failure.cause;
    }
  });
  ASSERT_TRUE(eventually([&] { return pool->waiting() == 1; }));
  auto closing = std::async(std::launch::async, [&] { pool->close(); });
  EXPECT_EQ(waiting.get(), DbErrorCase::PoolClosed);
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout) << "closed with a connection still lent";
  try {
    pool->acquire();
    ADD_FAILURE() << "a closed pool lent a connection";
  } catch (const DbError& failure) {
    EXPECT_EQ(failure.cause, DbErrorCase::PoolClosed);
  }
  held.reset();
  closing.get();
  EXPECT_EQ(pool->size(), 0u);
}

TEST_F(Pool, CloseStopsTheStatementsOfLentConnections) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  DbPool pool = server_pool(DbEngine::Postgres, 2, 1);
  auto watcher = test::open_connection(test::server_settings(DbEngine::Postgres));
  auto running = std::async(std::launch::async, [&] {
    PooledConnection lease = pool->acquire();
    try {
      execute_statement(*lease, "SELECT pg_sleep(60) /* qv-pool-close */");
      return std::string("finished");
    } catch (const DbError& failure) {
      return failure.server ? failure.server->code : failure.detail;
    }
  });
  ASSERT_TRUE(eventually([&] {
    return query_first_text(*watcher,
                            "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' "
                            "AND query LIKE '%qv-pool-close */'") == "1";
  }));
  pool->close();
  EXPECT_EQ(running.get(), "57014");
  EXPECT_EQ(pool->size(), 0u);
}

TEST_F(Pool, ConnectionsComeBackOnlyClean) {
  for (const DbEngine engine : {DbEngine::Postgres, DbEngine::Mysql, DbEngine::Sqlite}) {
    QV_REQUIRE_ENGINE(engine);
    SCOPED_TRACE(static_cast<int>(engine));
    DbPool pool = engine == DbEngine::Sqlite ? sqlite_pool(1, 1) : server_pool(engine, 1, 1);
    const std::string table = "pool_clean_" + std::to_string(::getpid());
    std::string first;
    {
      PooledConnection lease = pool->acquire();
      first = identity(*lease);
      execute_statement(*lease, "DROP TABLE IF EXISTS " + table);
      execute_statement(*lease, "CREATE TABLE " + table + " (x INTEGER)");
      lease->begin();
      execute_statement(*lease, "INSERT INTO " + table + " VALUES (1)");
    }
    {
      // Left inside a transaction: rolled back, then reused.
      PooledConnection lease = pool->acquire();
      EXPECT_EQ(identity(*lease), first);
      EXPECT_EQ(lease->transaction_state(), DbTransactionState::Idle);
      EXPECT_EQ(query_first_text(*lease, "SELECT COUNT(*) FROM " + table), "0");
      lease.mark_to_close();
    }
    std::string second;
    {
      PooledConnection lease = pool->acquire();
      second = identity(*lease);
      EXPECT_NE(second, first) << "a connection marked to close was reused";
      if (engine == DbEngine::Mysql) execute_statement(*lease, "SET autocommit = 0");
    }
    if (engine == DbEngine::Mysql) {
      PooledConnection lease = pool->acquire();
      EXPECT_NE(identity(*lease), second) << "a connection without autocommit was reused";
    }
    PooledConnection lease = pool->acquire();
    execute_statement(*lease, "DROP TABLE " + table);
  }
}

TEST_F(Pool, ReadOnlySessionsStayReadOnly) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  DbPool pool = server_pool(DbEngine::Postgres, 1, 1, set_postgres_session_read_only);
  std::string first;
  {
    PooledConnection lease = pool->acquire();
    first = identity(*lease);
    EXPECT_EQ(query_first_text(*lease, "SHOW default_transaction_read_only"), "on");
    query_first_text(*lease, "SELECT set_config('default_transaction_read_only', 'off', false)");
  }
  PooledConnection lease = pool->acquire();
  EXPECT_NE(identity(*lease), first) << "a session switched back to read-write was reused";
  EXPECT_EQ(query_first_text(*lease, "SHOW default_transaction_read_only"), "on");
}

// A connection given back is cleaned by the pool's hook before anyone gets
// it again; one the hook fails on is closed instead of lent.
TEST_F(Pool, AConnectionTheCleanUpFailsOnIsClosed) {
  const auto path = dir_ / "cleaned.db";
  test::write_file(path, "");
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    DbPoolOptions options;
    options.before_reuse = [fails](DbDriverConnection& connection, DbDeadline deadline) {
      connection.execute_within(fails ? "SELECT no_such_function()" : "DROP TABLE IF EXISTS temp.qv_left", deadline);
    };
    DbPool pool = EnginePool::create(DbEngine::Sqlite, options, make_connector(test::sqlite_settings(path.string())));
    pool->open();
    std::string first;
    {
      PooledConnection lease = pool->acquire();
      first = identity(*lease);
      execute_statement(*lease, "CREATE TEMP TABLE qv_left (x INTEGER)");
    }
    PooledConnection lease = pool->acquire();
    EXPECT_EQ(identity(*lease) == first, !fails);
    // What the user left on the session is gone either way.
    EXPECT_EQ(query_first_text(*lease, "SELECT count(*) FROM sqlite_temp_master WHERE name = 'qv_left'"), "0");
  }
}

TEST_F(Pool, IdleAndOldConnectionsRetire) {
  override_wait("db.pool.idle_timeout", 20ms);
  DbPool pool = sqlite_pool(3, 1);
  {
    PooledConnection a = pool->acquire();
    PooledConnection b = pool->acquire();
    PooledConnection c = pool->acquire();
    EXPECT_EQ(pool->size(), 3u);
  }
  EXPECT_TRUE(eventually([&] { return pool->size() == 1; }));

  override_wait("db.pool.max_lifetime", 30ms);
  std::string first;
  {
    PooledConnection lease = pool->acquire();
    first = identity(*lease);
  }
  // Past its lifetime the connection is replaced, and the pool keeps its
  // minimum.
  EXPECT_TRUE(eventually([&] {
    PooledConnection lease = pool->acquire();
    return identity(*lease) != first;
  }));
  EXPECT_TRUE(eventually([&] { return pool->size() >= 1; }));
}

TEST_F(Pool, OpeningEndsAtTheDeadline) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  override_wait("db.pool.acquire_timeout", 400ms);
  override_wait("db.pool.connect_retry_pause", 10ms);
  const auto open_fails_with = [](DbEngine engine, DbConnectSettings settings,
                                  std::function<void(DbDriverConnection&, DbDeadline)> hook = {}) {
    DbPoolOptions options;
    options.max_connections = 2;
    options.min_connections = 2;
    options.after_connect = std::move(hook);
    DbPool pool = EnginePool::create(engine, options, make_connector(std::move(settings)));
    try {
      pool->open();
    } catch (const DbError& failure) {
      return failure.cause;
    }
    return DbErrorCase::Other;
  };
  for (const DbEngine engine : {DbEngine::Postgres, DbEngine::Mysql}) {
    SCOPED_TRACE(static_cast<int>(engine));
    // Refused until the deadline: tried again, then the pool's time-out.
    DbConnectSettings refused = test::server_settings(engine);
    refused.port = 1;
    EXPECT_EQ(open_fails_with(engine, refused), DbErrorCase::PoolTimedOut);

    // A server that accepts and then says nothing.
    test::TcpRelay relay(test::server_login(engine).port);
    relay.stall();
    DbConnectSettings silent = test::server_settings(engine);
    silent.port = relay.port();
    EXPECT_EQ(open_fails_with(engine, silent), DbErrorCase::PoolTimedOut);
    relay.resume();

    // A hook that fails on every attempt: logged, retried, timed out.
    log::Capture capture;
    EXPECT_EQ(open_fails_with(engine, test::server_settings(engine),
                              [](DbDriverConnection& connection, DbDeadline deadline) {
                                connection.execute_within("SELECT * FROM no_such_table_anywhere", deadline);
                              }),
              DbErrorCase::PoolTimedOut);
    EXPECT_FALSE(capture.with_message("falha ao preparar nova conexão do pool").empty());
    // Another failure ends the opening at once with itself.
    DbConnectSettings wrong = test::server_settings(engine);
    wrong.password = SecretString("wrong");
    EXPECT_EQ(open_fails_with(engine, wrong), DbErrorCase::Database);
  }
}

}  // namespace
}  // namespace qv
