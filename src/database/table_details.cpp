// A table's details behind the per-connection cache, and the key the grid
// addresses a table's rows by.
#include <algorithm>
#include <chrono>

#include "database/catalog.h"
#include "database/catalog_query.h"
#include "database/identifiers.h"
#include "database/metadata_queue.h"
#include "runtime/deadline.h"
#include "text/ascii.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t current_generation(DatabaseManager& manager, const std::string& key) {
  return manager.metadata_generations.read([&](const auto& generations) {
    const auto found = generations.find(key);
    return found == generations.end() ? std::uint64_t{0} : found->second;
  });
}

}  // namespace

DbTableDetails fetch_table_details(DatabaseManager& manager, const std::string& key, const DbConnection& connection,
                                   const std::optional<std::string>& schema, const std::string& table) {
  const CancellationToken never;
  auto [columns, keys] = run_side_by_side<std::vector<DbColumn>, DbConstraintsAndIndexes>(
      never,
      [&](const CancellationToken& abandon) { return list_table_columns(manager, key, table, schema, &abandon); },
      [&](const CancellationToken& abandon) {
        return within_catalog_limit(
            [&](const CancellationToken& cancel) {
              return query_table_constraints_and_indexes(connection, schema, table, cancel);
            },
            &abandon);
      });
  return {std::move(columns), std::move(keys.constraints), std::move(keys.indexes)};
}

DbTableDetails load_table_details(DatabaseManager& manager, const std::string& key,
                                  const std::optional<std::string>& schema, const std::string& table) {
  const Clock::time_point start = Clock::now();
  MetadataTurn turn = wait_metadata_queue(manager, key);
  const DbConnection connection = require_connected_database(manager, key);
  // Details stored under an older generation are never asked for again, so
  // an invalidation during the read below cannot be undone by its store.
  TableDetailsCacheKey cache_key{key, connection.database, table, schema, current_generation(manager, key)};

  std::shared_ptr<const DbTableDetails> cached = manager.table_details_cache.read([&](const auto& cache) {
    const auto found = cache.find(cache_key);
    return found == cache.end() ? nullptr : found->second;
  });
  if (cached) {
    DbTableDetails copy = *cached;
    manager.performance->record("db.metadata.table_details.cache_hit", elapsed_ms(start), 0, 0, 0);
    return copy;
  }

  DbTableDetails details = fetch_table_details(manager, key, connection, schema, table);
  auto stored = std::make_shared<const DbTableDetails>(details);
  manager.table_details_cache.write([&](auto& cache) {
    if (cache.size() >= kTableDetailsCacheCapacity && !cache.contains(cache_key)) cache.erase(cache.begin());
    cache.insert_or_assign(std::move(cache_key), std::move(stored));
  });
  manager.performance->record("db.metadata.table_details", elapsed_ms(start), details.columns.size(), 3, 3);
  return details;
}

std::optional<DbConstraint> choose_mysql_row_key(const MysqlIndexColumns& indexes) {
  if (indexes.empty()) return std::nullopt;
  const auto is_primary = [](const std::string& name) { return text::equals_ignoring_ascii_case(name, "primary"); };
  auto chosen = std::find_if(indexes.begin(), indexes.end(), [&](const auto& entry) { return is_primary(entry.first); });
  if (chosen == indexes.end()) chosen = indexes.begin();
  auto parts = chosen->second;
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  DbConstraint key{chosen->first, is_primary(chosen->first) ? "primary key" : "unique", {}, std::nullopt};
  for (auto& [position, column] : parts) key.columns.push_back(std::move(column));
  return key;
}

std::optional<DbConstraint> read_table_row_key(DatabaseManager& manager, const std::string& key,
                                               const std::optional<std::string>& schema, const std::string& table) {
  const Clock::time_point start = Clock::now();
  const DbConnection connection = require_connected_database(manager, key);
  std::optional<DbConstraint> row_key;
  if (connection.pool->engine() == DbEngine::Mysql) {
    // The index read is interactive work: catalog reads of the key wait
    // until it is over, whatever way it ends.
    InteractiveMark mark = raise_interactive_mark(manager, key);
    const std::string sql =
        "SHOW INDEX FROM " + quote_qualified_table_name(IdentifierQuoting::Mysql, schema, table);
    MysqlIndexColumns indexes;
    const CancellationToken never;
    try {
      for_each_text_row(connection.pool, sql, never, [&](const DbRows& rows) {
        const std::string index = read_text_or_empty(rows, 2);
        const std::string column = read_text_or_empty(rows, 4);
        if (read_i64(rows, 1) != std::optional<std::int64_t>(0) || index.empty() || column.empty()) return;
        indexes[index].emplace_back(read_i64(rows, 3).value_or(std::numeric_limits<std::int64_t>::max()), column);
      });
    } catch (const DbError& failure) {
      throw map_database_error(failure);
    }
    row_key = choose_mysql_row_key(indexes);
  } else {
    // No mark here: the details wait for a queue turn that this key's own
    // mark would hold back for good.
    const DbTableDetails details = load_table_details(manager, key, schema, table);
    const auto usable = std::find_if(details.constraints.begin(), details.constraints.end(), [](const auto& c) {
      return (c.kind == "primary key" || c.kind == "unique") && !c.columns.empty();
    });
    if (usable != details.constraints.end()) row_key = *usable;
  }
  manager.performance->record("db.metadata.table_row_key", elapsed_ms(start), row_key ? 1 : 0, 1, 0);
  return row_key;
}

}  // namespace qv
