#include "database/grid/table_page.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "database/catalog.h"
#include "database/catalog_query.h"
#include "database/cells/row_decoding.h"
#include "database/metadata_queue.h"
#include "database/query.h"
#include "database/sql/lexer.h"
#include "errors/app_error.h"
#include "runtime/deadline.h"
#include "text/unicode.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// Tables whose columns are remembered for their next page; past this many
// the memory starts over.
constexpr std::size_t kRememberedTables = 256;

void require_column(const std::map<std::string_view, const DbColumn*>& by_name, const std::string& name,
                    std::string_view message) {
  if (!by_name.contains(name)) throw validation_error(fmt::format(fmt::runtime(message), name));
}

// What a page request reads, worked out from the table's columns.
struct PagePlan {
  std::vector<std::string> selected;
  std::vector<DbTableSort> sorts;
  std::string sql;
  DbBindList binds;
};

// The request checked against `columns`, and the page's statement. Throws
// the request's validation errors.
PagePlan plan_page(DbEngine engine, const DbTablePageRequest& request, const std::vector<DbColumn>& columns) {
  std::map<std::string_view, const DbColumn*> by_name;
  for (const DbColumn& column : columns) by_name.emplace(column.name, &column);

  PagePlan plan;
  if (!request.columns) {
    for (const DbColumn& column : columns) plan.selected.push_back(column.name);
  } else if (request.columns->empty()) {
    throw validation_error("Escolha ao menos uma coluna.");
  } else {
    plan.selected = *request.columns;
  }
  if (plan.selected.empty()) throw validation_error("A tabela não possui colunas legíveis.");

  for (const std::string& name : plan.selected) require_column(by_name, name, "A coluna {} não existe mais na tabela.");
  for (const DbTableSort& sort : request.sorts) {
    require_column(by_name, sort.column, "A coluna de ordenação {} não existe mais na tabela.");
  }
  for (const DbTableFilter& filter : request.filters) {
    require_column(by_name, filter.column, "A coluna de filtro {} não existe mais na tabela.");
  }
  std::vector<const DbTableFilter*> tree_conditions;
  if (request.filter_expression) {
    collect_filter_conditions(*request.filter_expression, 0, tree_conditions);
    for (const DbTableFilter* filter : tree_conditions) {
      require_column(by_name, filter->column, "A coluna de filtro {} não existe mais na tabela.");
    }
  }
  if (tree_conditions.size() + request.filters.size() > kDbFilterConditionLimit) {
    throw validation_error(fmt::format("Use no máximo {} condições no filtro rápido.", kDbFilterConditionLimit));
  }
  if (engine == DbEngine::Mysql) {
    for (const DbTableSort& sort : request.sorts) {
      if (sort.nulls) throw validation_error("MySQL/MariaDB não aceita NULLS FIRST/LAST nesta navegação.");
    }
  }
  plan.sorts = request.sorts;
  if (plan.sorts.empty()) plan.sorts.push_back(DbTableSort{plan.selected.front(), DbTableSortDirection::Asc, std::nullopt});
  plan.sql = build_table_page_sql(engine, request, plan.selected, plan.sorts, plan.binds);
  return plan;
}

TableDetailsCacheKey remembered_at(const DbConnectionKey& key, const DbConnection& connection,
                                   const DbTablePageRequest& request) {
  return TableDetailsCacheKey{key, connection.database, request.table, request.schema, 0};
}

std::shared_ptr<const std::vector<DbColumn>> remembered_columns(DatabaseManager& manager,
                                                                const TableDetailsCacheKey& at) {
  std::lock_guard lock(manager.table_page_columns.mutex);
  const auto found = manager.table_page_columns.tables.find(at);
  return found == manager.table_page_columns.tables.end() ? nullptr : found->second;
}

void remember_columns(DatabaseManager& manager, const TableDetailsCacheKey& at, const std::vector<DbColumn>& columns) {
  // Mostly the columns are those remembered already: no copy is made then.
  if (const auto held = remembered_columns(manager, at); held && *held == columns) return;
  auto held = std::make_shared<const std::vector<DbColumn>>(columns);
  std::lock_guard lock(manager.table_page_columns.mutex);
  auto& tables = manager.table_page_columns.tables;
  if (tables.size() >= kRememberedTables && !tables.contains(at)) tables.clear();
  tables.insert_or_assign(at, std::move(held));
}

// At most `row_limit` rows of `rows`. The page's statement asks for no more,
// so its rows are read to their end: stopping it at the limit instead would
// ask the server to stop a statement that has ended (on MySQL a KILL QUERY
// on a connection of its own, every full page). Only a row past the limit
// stops it.
DbStreamedRows capture_page_rows(DatabaseManager& manager, const DbConnectionKey& key, DbEngine engine, DbRows& rows,
                                 std::uint64_t row_limit) {
  const DbRowDecoder& decoder = row_decoder(engine);
  DbStreamedRows streamed{{}, engine, false};
  DbFetchedRows& fetched = streamed.fetched;
  fetched.columns = rows.columns();
  while (rows.next()) {
    if (fetched.rows.size() == row_limit) {
      rows.stop();
      break;
    }
    fetched.rows.push_back(decoder.capture(rows, fetched, manager.cell_values, key));
  }
  return streamed;
}

// What the early read gave: the table's columns as the catalog has them now
// (when it could be read that way), and the page when its guessed
// statement is the one those columns make.
struct EarlyRead {
  std::optional<std::vector<DbColumn>> columns;
  std::optional<DbQueryResult> page;
};

// PostgreSQL: the catalog check and a page whose statement (`guess`) was
// built from the columns an earlier page found go to the server together,
// so that both cost one round trip. `guess_holds` is asked, once the
// columns are in, whether they make the same statement (it throws the
// request's validation errors); the page's rows are read only then, and
// dropped unread otherwise. A read that fails is left to the usual reads,
// which make it again and report it as they do; only the page's time
// limit is reported here, as they would report it.
EarlyRead read_with_columns(DatabaseManager& manager, const DbConnectionKey& key, const DbConnection& connection,
                            const DbTablePageRequest& request, const PagePlan& guess, std::uint64_t row_limit,
                            const std::function<bool(const std::vector<DbColumn>&)>& guess_holds) {
  EarlyRead early;
  const Clock::time_point start = Clock::now();
  StatementLimit limit(kDbTablePageLimit.get());
  std::optional<DbStreamedRows> streamed;
  try {
    PooledConnection lease = connection.pool->acquire(&limit.token());
    const DbParam params[] = {request.schema.value_or(std::string(kPostgresSchemaWhenNone)), request.table};
    std::unique_ptr<DbReadPair> pair =
        lease->query_pair(postgres_columns_sql(), params, guess.sql, guess.binds, &limit.token());
    if (!pair) return early;
    std::vector<DbColumn> columns;
    while (pair->first().next()) columns.push_back(read_postgres_column(pair->first()));
    manager.performance->record("db.table_page.columns", elapsed_ms(start), columns.size(), 1, 1);
    const bool holds = guess_holds(early.columns.emplace(std::move(columns)));
    if (!holds) return early;
    streamed.emplace(capture_page_rows(manager, key, DbEngine::Postgres, pair->second(), row_limit));
    pair.reset();
    streamed->fetched.pg_types = load_postgres_types(*lease, streamed->fetched.columns);
  } catch (const DbError&) {
    if (limit.expired()) throw timeout_error();
    return early;
  }
  early.page = decode_fetched_rows(manager, key, std::move(*streamed));
  early.page->elapsed_ms = elapsed_ms(start);
  return early;
}

}  // namespace

DbQueryResult read_table_page_rows(DatabaseManager& manager, const DbConnectionKey& key, const DbConnection& connection,
                                   std::string_view sql, const DbBindList& binds, std::uint64_t row_limit,
                                   const CancellationToken& stop, bool names_in_full) {
  const DbEngine engine = connection.pool->engine();
  std::optional<DbStreamedRows> streamed;
  {
    PooledConnection lease = connection.pool->acquire(&stop);
    std::unique_ptr<DbRows> rows =
        names_in_full ? lease->query_cached(sql, binds, &stop) : lease->query(sql, binds, &stop);
    streamed.emplace(capture_page_rows(manager, key, engine, *rows, row_limit));
    rows.reset();
    if (engine == DbEngine::Postgres) streamed->fetched.pg_types = load_postgres_types(*lease, streamed->fetched.columns);
  }
  return decode_fetched_rows(manager, key, std::move(*streamed));
}

DbTablePage read_table_page(DatabaseManager& manager, const DbConnectionKey& key, const DbTablePageRequest& request) {
  const Clock::time_point start = Clock::now();
  if (request.offset < 0) throw validation_error("O offset da página não pode ser negativo.");
  if (request.page_size == 0 || request.page_size > kDbMaxPageSize) {
    throw validation_error(fmt::format("O tamanho da página deve ficar entre 1 e {}.", kDbMaxPageSize));
  }
  // Catalog reads of this connection wait until the page is read.
  InteractiveMark mark = raise_interactive_mark(manager, key);
  const DbConnection connection = require_connected_database(manager, key);
  if (!text::trim_white_space(request.database).empty() && request.database != connection.database) {
    throw validation_error("O banco ativo mudou. Reabra a tabela antes de carregar outra página.");
  }
  const std::uint64_t row_limit = request.page_size + 1;

  DbTablePage page;
  std::optional<PagePlan> plan;
  std::optional<DbQueryResult> result;
  bool one_round_trip = false;
  const bool early_read = connection.engine == DbEngine::Postgres;
  const TableDetailsCacheKey remembered = remembered_at(key, connection, request);
  if (early_read) {
    if (const auto columns = remembered_columns(manager, remembered)) {
      std::optional<PagePlan> guess;
      try {
        guess = plan_page(connection.engine, request, *columns);
      } catch (const AppError&) {
        // Not a page of the columns remembered: the catalog decides.
      }
      if (guess) {
        EarlyRead early = read_with_columns(manager, key, connection, request, *guess, row_limit,
                                            [&](const std::vector<DbColumn>& live) {
                                              remember_columns(manager, remembered, live);
                                              plan = plan_page(connection.engine, request, live);
                                              return plan->sql == guess->sql && plan->binds == guess->binds;
                                            });
        if (early.columns) page.details.columns = std::move(*early.columns);
        result = std::move(early.page);
        one_round_trip = result.has_value();
      }
    }
  }
  if (!plan) {
    const Clock::time_point columns_start = Clock::now();
    page.details.columns = list_table_columns(manager, key, request.table, request.schema);
    manager.performance->record("db.table_page.columns", elapsed_ms(columns_start), page.details.columns.size(), 1, 1);
    // Remembered also when the request is refused: they are the table's.
    if (early_read) remember_columns(manager, remembered, page.details.columns);
    plan = plan_page(connection.engine, request, page.details.columns);
  }
  page.unstable_order = request.sorts.empty();
  page.sorts = plan->sorts;
  page.sql = plan->sql;

  if (!result) {
    // The editor's statement road reads the text with its dialect-free
    // lexer, which takes a backslash in a quoted name for an escape; a page
    // whose names it would split into several statements is read as a bound
    // one.
    if (plan->binds.empty() && !tokenize_sql(page.sql).has_multiple_statements) {
      result = execute_database_query(manager, key, page.sql, row_limit, true);
    } else {
      const Clock::time_point fetch_start = Clock::now();
      StatementLimit limit(kDbTablePageLimit.get());
      try {
        const bool names_in_full = request.schema && !text::trim_white_space(*request.schema).empty();
        result = read_table_page_rows(manager, key, connection, page.sql, plan->binds, row_limit, limit.token(),
                                      names_in_full);
      } catch (...) {
        rethrow_catalog_failure(limit);
      }
      result->elapsed_ms = elapsed_ms(fetch_start);
    }
  }

  if (result->columns.empty()) {
    std::map<std::string_view, const DbColumn*> by_name;
    for (const DbColumn& column : page.details.columns) by_name.emplace(column.name, &column);
    result->columns = plan->selected;
    result->column_types.clear();
    for (const std::string& name : plan->selected) {
      const auto it = by_name.find(name);
      result->column_types.push_back(it == by_name.end() ? std::string() : it->second->data_type);
    }
  }
  page.has_next = result->rows.size() > request.page_size;
  if (page.has_next) {
    result->rows.resize(request.page_size);
    result->cell_handles.resize(std::min<std::size_t>(result->cell_handles.size(), request.page_size));
  }
  page.columns = std::move(result->columns);
  page.column_types = std::move(result->column_types);
  page.rows = std::move(result->rows);
  page.cell_handles = std::move(result->cell_handles);
  page.offset = static_cast<std::uint64_t>(request.offset);
  page.page_size = request.page_size;
  page.elapsed_ms = result->elapsed_ms;
  manager.performance->record("db.table_page.total", elapsed_ms(start), page.rows.size(), 2, one_round_trip ? 1 : 2);
  return page;
}

}  // namespace qv
