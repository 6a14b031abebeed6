#include "database/catalog_query.h"

#include "errors/app_error.h"

namespace qv {

StatementLimit::StatementLimit(std::chrono::milliseconds limit, const CancellationToken* outer)
    : expiry_(outer ? outer->child() : CancellationToken()), limit_(expiry_, limit, CancelOn::TaskPool) {}

StatementLimit::~StatementLimit() = default;

void rethrow_catalog_failure(const StatementLimit& limit) {
  if (limit.expired()) throw timeout_error();
  try {
    throw;
  } catch (const DbError& failure) {
    throw map_database_error(failure);
  }
}

namespace {

void drain(DbRows& rows, const std::function<void(const DbRows&)>& on_row) {
  while (rows.next()) on_row(rows);
}

}  // namespace

void for_each_row(const DbPool& pool, std::string_view sql, std::span<const DbParam> params,
                  const CancellationToken& cancel, const std::function<void(const DbRows&)>& on_row) {
  PooledConnection connection = pool->acquire(&cancel);
  std::unique_ptr<DbRows> rows = connection->query_cached(sql, params, &cancel);
  drain(*rows, on_row);
}

void for_each_text_row(const DbPool& pool, std::string_view sql, const CancellationToken& cancel,
                       const std::function<void(const DbRows&)>& on_row) {
  PooledConnection connection = pool->acquire(&cancel);
  std::unique_ptr<DbRows> rows = connection->query_text(sql, &cancel);
  drain(*rows, on_row);
}

std::optional<std::string> read_text(const DbRows& rows, std::size_t column) {
  try {
    return rows.get_text(column);
  } catch (const DbError&) {
    return std::nullopt;
  }
}

std::string read_text_or_empty(const DbRows& rows, std::size_t column) {
  return read_text(rows, column).value_or(std::string());
}

std::optional<std::int64_t> read_i64(const DbRows& rows, std::size_t column) {
  try {
    return rows.get_i64(column);
  } catch (const DbError&) {
    return std::nullopt;
  }
}

std::optional<bool> read_bool(const DbRows& rows, std::size_t column) {
  // Each engine's text of a truth value: PostgreSQL's t and f, MySQL's and
  // SQLite's 1 and 0.
  const std::optional<std::string> text = read_text(rows, column);
  if (!text) return std::nullopt;
  if (*text == "t" || *text == "true" || *text == "1") return true;
  if (*text == "f" || *text == "false" || *text == "0") return false;
  return std::nullopt;
}

std::optional<std::size_t> result_column(const DbRows& rows, std::string_view name) {
  const std::vector<DbResultColumn>& columns = rows.columns();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == name) return i;
  }
  return std::nullopt;
}

std::vector<std::string> split_unit_separated(std::string_view joined) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= joined.size()) {
    const std::size_t end = std::min(joined.find('\x1f', start), joined.size());
    if (end > start) names.emplace_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

}  // namespace qv
