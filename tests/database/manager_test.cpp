// The manager's per-key state: keys that never mix, executions, metadata
// generations, the per-key lock entry and the pool spans.
#include <gtest/gtest.h>

#include <limits>

#include "database/manager.h"
#include "db_test_env.h"
#include "performance/performance.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// A registry entry with a real (SQLite) pool.
DbConnection sqlite_entry(const test::TempDir& dir) {
  const auto path = dir / "m.db";
  if (!std::filesystem::exists(path)) test::write_file(path, "");
  DbPool pool = EnginePool::create(DbEngine::Sqlite, DbPoolOptions{},
                                   make_connector(test::sqlite_settings(path.string())));
  pool->open();
  DbConnection entry;
  entry.pool = pool;
  entry.engine = DbEngine::Sqlite;
  entry.connected_at = std::chrono::steady_clock::now();
  return entry;
}

TEST(DatabaseManager, KeysOfOtherWindowsAndProfilesNeverMix) {
  test::TempDir dir;
  auto manager = create_database_manager(std::make_shared<PerformanceRecorder>());
  const std::string keys[] = {database_connection_key("main", "p1"), database_connection_key("main2", "p1"),
                              database_connection_key("main", "xp1"), database_connection_key("main", "p10")};
  std::vector<DbPool> pools;
  manager->connections.write([&](auto& connections) {
    for (const auto& key : keys) {
      connections.emplace(key, sqlite_entry(dir));
      pools.push_back(connections.at(key).pool);
    }
    return 0;
  });
  EXPECT_EQ(collect_profile_connection_keys(
                std::unordered_map<std::string, DbConnection>{{"p1", {}}, {keys[0], {}}, {keys[3], {}},
                                                              {database_connection_key("p1", "x"), {}}},
                "p1", std::string(1, '\0') + "p1")
                .size(),
            2u);

  disconnect_window_databases(*manager, "main");
  EXPECT_TRUE(pools[0]->is_closed());
  EXPECT_FALSE(pools[1]->is_closed());  // "main2" is not "main"
  EXPECT_TRUE(pools[2]->is_closed());
  EXPECT_THROW(require_connected_database(*manager, keys[0]), AppError);
  EXPECT_NO_THROW(require_connected_database(*manager, keys[1]));

  manager->connections.write([&](auto& connections) {
    connections.emplace(keys[2], sqlite_entry(dir));
    pools[2] = connections.at(keys[2]).pool;
    return 0;
  });
  disconnect_database_on_profile_change(*manager, "p1");
  EXPECT_TRUE(pools[1]->is_closed());
  EXPECT_FALSE(pools[2]->is_closed());  // "xp1" only ends with "p1"
  disconnect_database_on_profile_change(*manager, "xp1");
  EXPECT_TRUE(manager->connections.read([](const auto& connections) { return connections.empty(); }));
}

TEST(DatabaseManager, CancellingExecutionsTouchesOnlyTheKey) {
  auto manager = create_database_manager(std::make_shared<PerformanceRecorder>());
  const std::string mine = database_connection_key("main", "p");
  const std::string other = database_connection_key("workspace-1", "p");
  CancellationToken a, b;
  manager->executions.entries.emplace(std::pair{mine, std::string("e1")}, a);
  manager->executions.entries.emplace(std::pair{other, std::string("e1")}, b);
  cancel_profile_executions(*manager, mine);
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  EXPECT_EQ(manager->executions.entries.size(), 1u);
  cancel_profile_executions(*manager, mine);  // nothing left: nothing happens
  EXPECT_EQ(manager->executions.entries.size(), 1u);
}

TEST(DatabaseManager, InvalidationRaisesTheGenerationAndDropsOnlyTheKeysDetails) {
  auto manager = create_database_manager(std::make_shared<PerformanceRecorder>());
  const std::string mine = database_connection_key("main", "p");
  const std::string other = database_connection_key("workspace-1", "p");
  manager->table_details_cache.write([&](auto& cache) {
    cache.emplace(TableDetailsCacheKey{mine, "db", "t", std::nullopt, 0}, nullptr);
    cache.emplace(TableDetailsCacheKey{other, "db", "t", std::nullopt, 0}, nullptr);
    return 0;
  });
  invalidate_database_metadata(*manager, mine);
  invalidate_database_metadata(*manager, mine);
  manager->metadata_generations.read([&](const auto& generations) {
    EXPECT_EQ(generations.at(mine), 2u);
    EXPECT_EQ(generations.count(other), 0u);
    return 0;
  });
  manager->table_details_cache.read([&](const auto& cache) {
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.empty() || cache.begin()->first.connection_key == other);
    return 0;
  });
  manager->metadata_generations.write([&](auto& generations) {
    generations[mine] = std::numeric_limits<std::uint64_t>::max();
    return 0;
  });
  invalidate_database_metadata(*manager, mine);
  EXPECT_EQ(manager->metadata_generations.read([&](const auto& g) { return g.at(mine); }),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(DatabaseManager, KeyedLockEntryLivesUntilTheKeyIsDisconnected) {
  auto manager = create_database_manager(std::make_shared<PerformanceRecorder>());
  const std::string key = database_connection_key("main", "p");
  const auto first = get_keyed_async_lock(*manager, key);
  const auto again = get_keyed_async_lock(*manager, key);
  EXPECT_EQ(first, again);
  first->interactive_count += 1;
  EXPECT_EQ(again->interactive_count.load(), 1u);
  disconnect_database_profile(*manager, key);
  const auto fresh = get_keyed_async_lock(*manager, key);
  EXPECT_NE(fresh, first);
  EXPECT_EQ(fresh->interactive_count.load(), 0u);
}

TEST(DatabaseManager, PoolMetricsCountOnlyConnectionsOpenedDuringTheWait) {
  test::TempDir dir;
  const DbConnection entry = sqlite_entry(dir);
  PerformanceRecorder performance;
  const auto physical = [&] {
    for (const SpanStats& span : performance.snapshot()) {
      if (span.span == "db.pool.physical_connect") return span;
    }
    return SpanStats{};
  };
  record_db_pool_metrics(performance, entry, 7, 2, 3);
  EXPECT_EQ(physical().count, 1u);
  EXPECT_EQ(physical().calls, 1u);
  EXPECT_EQ(physical().estimated_round_trips, 1u);
  record_db_pool_metrics(performance, entry, 7, 3, 2);
  EXPECT_EQ(physical().count, 1u);
  std::vector<std::string> names;
  for (const SpanStats& span : performance.snapshot()) names.push_back(span.span);
  EXPECT_EQ(names, (std::vector<std::string>{"db.interactive.wait", "db.pool.acquire_wait", "db.pool.active",
                                             "db.pool.connection_age", "db.pool.idle", "db.pool.physical_connect",
                                             "db.pool.size", "db.pool.wait"}));
}

}  // namespace
}  // namespace qv
