#include "database/manager.h"

#include <limits>

#include "errors/error_mapping.h"
#include "runtime/deadline.h"

namespace qv {

std::size_t TableDetailsCacheKeyHash::operator()(const TableDetailsCacheKey& key) const {
  const std::hash<std::string> text;
  std::size_t seed = std::hash<DbConnectionKey>()(key.connection_key);
  const auto mix = [&seed](std::size_t value) { seed = hash_mix(seed, value); };
  mix(text(key.database));
  mix(text(key.table));
  mix(key.schema ? text(*key.schema) : 0x5bd1e995);
  mix(std::hash<std::uint64_t>()(key.generation));
  return seed;
}

std::shared_ptr<DatabaseManager> create_database_manager(std::shared_ptr<PerformanceRecorder> performance) {
  if (!performance) throw internal_error("gerenciador de bancos sem registro de performance");
  return std::make_shared<DatabaseManager>(std::move(performance));
}

std::optional<DbConnection> find_connected_database(DatabaseManager& manager, const DbConnectionKey& key) {
  return manager.connections.read([&](const auto& connections) {
    const auto found = connections.find(key);
    return found == connections.end() ? std::nullopt : std::optional<DbConnection>(found->second);
  });
}

DbConnection require_connected_database(DatabaseManager& manager, const DbConnectionKey& key) {
  std::optional<DbConnection> copy = find_connected_database(manager, key);
  if (!copy) throw validation_error("Conecte este perfil de banco de dados antes de usá-lo.");
  return std::move(*copy);
}

SqlDialect engine_sql_dialect(DbEngine engine) {
  switch (engine) {
    case DbEngine::Postgres: return SqlDialect::postgres();
    case DbEngine::Mysql: return SqlDialect::mysql();
    case DbEngine::Sqlite: return SqlDialect::sqlite();
  }
  return SqlDialect::generic();
}

std::shared_ptr<KeyedLockEntry> get_keyed_async_lock(DatabaseManager& manager, const DbConnectionKey& key) {
  std::lock_guard lock(manager.keyed_locks_mutex);
  auto& entry = manager.keyed_locks[key];
  if (!entry) entry = std::make_shared<KeyedLockEntry>();
  return entry;
}

void record_db_pool_metrics(PerformanceRecorder& performance, const DbConnection& connection, std::uint64_t wait_ms,
                            std::uint32_t pool_size_before, std::uint32_t pool_size_after) {
  performance.record("db.pool.wait", wait_ms, 0, 1, 0);
  performance.record("db.pool.acquire_wait", wait_ms, 0, 1, 0);
  performance.record("db.interactive.wait", wait_ms, 0, 1, 0);
  if (pool_size_after > pool_size_before) {
    const std::uint64_t opened = pool_size_after - pool_size_before;
    performance.record("db.pool.physical_connect", wait_ms, 0, opened, opened);
  }
  const std::uint64_t size = connection.pool->size();
  const std::uint64_t idle = connection.pool->idle_count();
  performance.record("db.pool.size", size, 0, 1, 0);
  performance.record("db.pool.idle", idle, 0, 1, 0);
  performance.record("db.pool.active", idle > size ? 0 : size - idle, 0, 1, 0);
  performance.record("db.pool.connection_age", elapsed_ms(connection.connected_at), 0, 1, 0);
}

std::vector<CancellationToken> collect_execution_tokens(const DbExecutionRegistry::Map& entries,
                                                        const DbConnectionKey& key) {
  std::vector<CancellationToken> tokens;
  for (const auto& [id, token] : entries) {
    if (id.first == key) tokens.push_back(token);
  }
  return tokens;
}

void cancel_profile_executions(DatabaseManager& manager, const DbConnectionKey& key) {
  std::vector<CancellationToken> tokens;
  {
    std::lock_guard lock(manager.executions.mutex);
    tokens = collect_execution_tokens(manager.executions.entries, key);
    std::erase_if(manager.executions.entries, [&](const auto& entry) { return entry.first.first == key; });
  }
  for (const CancellationToken& token : tokens) token.cancel();
}

std::shared_ptr<DbTransactionHandle> take_transaction_session(DatabaseManager& manager, const DbConnectionKey& key) {
  return manager.transactions->write([&](auto& sessions) {
    std::shared_ptr<DbTransactionHandle> taken;
    if (const auto found = sessions.find(key); found != sessions.end()) {
      taken = std::move(found->second);
      sessions.erase(found);
    }
    return taken;
  });
}

void invalidate_database_metadata(DatabaseManager& manager, const DbConnectionKey& key) {
  manager.metadata_generations.write([&](auto& generations) {
    std::uint64_t& generation = generations[key];
    if (generation != std::numeric_limits<std::uint64_t>::max()) ++generation;
  });
  manager.table_details_cache.write(
      [&](auto& cache) { std::erase_if(cache, [&](const auto& entry) { return entry.first.connection_key == key; }); });
}

std::vector<DbConnectionKey> collect_profile_connection_keys(const DatabaseManager::ConnectionMap& connections,
                                                             const std::string& profile_id) {
  std::vector<DbConnectionKey> keys;
  for (const auto& [key, entry] : connections) {
    if (key.profile_id == profile_id) keys.push_back(key);
  }
  return keys;
}

void close_database_pool(const DbPool& pool) {
  if (pool) pool->close();
}

void disconnect_database_profile(DatabaseManager& manager, const DbConnectionKey& key) {
  std::unique_lock connect_lock(*manager.connect_lock);
  cancel_profile_executions(manager, key);

  std::optional<DbConnection> removed;
  {
    // Held until the entry is gone, so no begin or script can pin a
    // connection of the pool about to close.
    std::unique_lock control(*manager.transaction_control_lock);
    std::shared_ptr<DbTransactionHandle> session = take_transaction_session(manager, key);
    if (session && session->requests) {
      // The worker rolls back (within its own limit) and answers; its
      // answer, and a worker that has already ended, change nothing here.
      // The only sender of the reply travels with the request, so a worker
      // that drops it unanswered ends the wait too.
      auto channel = OneShot<std::optional<AppError>>::make();
      OneShot<std::optional<AppError>>::Future answer = std::move(channel.second);
      if (session->requests->send(DbTransactionRequest{DbTransactionControl{std::move(channel.first), false}})) {
        answer.wait();
      }
    }
    // Waits for the worker, which gives its connection back first.
    session.reset();

    invalidate_database_metadata(manager, key);
    removed = manager.connections.write([&](auto& connections) {
      std::optional<DbConnection> entry;
      if (const auto found = connections.find(key); found != connections.end()) {
        entry = std::move(found->second);
        connections.erase(found);
      }
      return entry;
    });
  }
  if (removed) close_database_pool(removed->pool);
  removed.reset();

  std::lock_guard keyed(manager.keyed_locks_mutex);
  manager.keyed_locks.erase(key);
}

void disconnect_database_on_profile_change(DatabaseManager& manager, const std::string& profile_id) {
  const std::vector<DbConnectionKey> keys = manager.connections.read(
      [&](const auto& connections) { return collect_profile_connection_keys(connections, profile_id); });
  for (const DbConnectionKey& key : keys) disconnect_database_profile(manager, key);
}

void disconnect_window_databases(DatabaseManager& manager, const std::string& window_label) {
  const std::vector<DbConnectionKey> keys = manager.connections.read([&](const auto& connections) {
    std::vector<DbConnectionKey> found;
    for (const auto& [key, entry] : connections) {
      if (key.window == window_label) found.push_back(key);
    }
    return found;
  });
  for (const DbConnectionKey& key : keys) disconnect_database_profile(manager, key);
}

}  // namespace qv
