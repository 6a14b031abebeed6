#include "database/grid/table_page.h"

#include <chrono>
#include <map>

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

void require_column(const std::map<std::string_view, const DbColumn*>& by_name, const std::string& name,
                    std::string_view message) {
  if (!by_name.contains(name)) throw validation_error(fmt::format(fmt::runtime(message), name));
}

}  // namespace

DbQueryResult read_table_page_rows(DatabaseManager& manager, const DbConnectionKey& key, const DbConnection& connection,
                                   std::string_view sql, const DbBindList& binds, std::uint64_t row_limit,
                                   const CancellationToken& stop, bool names_in_full) {
  const DbEngine engine = connection.pool->engine();
  const DbRowDecoder& decoder = row_decoder(engine);
  DbStreamedRows streamed{{}, engine, false};
  DbFetchedRows& fetched = streamed.fetched;
  {
    PooledConnection lease = connection.pool->acquire(&stop);
    std::unique_ptr<DbRows> rows =
        names_in_full ? lease->query_cached(sql, binds, &stop) : lease->query(sql, binds, &stop);
    fetched.columns = rows->columns();
    while (fetched.rows.size() < row_limit && rows->next()) {
      fetched.rows.push_back(decoder.capture(*rows, fetched, manager.cell_values, key));
    }
    // The statement asks for no more than the limit; anything past it is
    // not wanted, so the server stops rather than sends it.
    if (fetched.rows.size() == row_limit) rows->stop();
    rows.reset();
    if (engine == DbEngine::Postgres) fetched.pg_types = load_postgres_types(*lease, fetched.columns);
  }
  return decode_fetched_rows(manager, key, std::move(streamed));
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

  const Clock::time_point columns_start = Clock::now();
  DbTablePage page;
  page.details.columns = list_table_columns(manager, key, request.table, request.schema);
  manager.performance->record("db.table_page.columns", elapsed_ms(columns_start), page.details.columns.size(), 1, 1);
  std::map<std::string_view, const DbColumn*> by_name;
  for (const DbColumn& column : page.details.columns) by_name.emplace(column.name, &column);

  std::vector<std::string> selected;
  if (!request.columns) {
    for (const DbColumn& column : page.details.columns) selected.push_back(column.name);
  } else if (request.columns->empty()) {
    throw validation_error("Escolha ao menos uma coluna.");
  } else {
    selected = *request.columns;
  }
  if (selected.empty()) throw validation_error("A tabela não possui colunas legíveis.");

  for (const std::string& name : selected) require_column(by_name, name, "A coluna {} não existe mais na tabela.");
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
  if (connection.engine == DbEngine::Mysql) {
    for (const DbTableSort& sort : request.sorts) {
      if (sort.nulls) throw validation_error("MySQL/MariaDB não aceita NULLS FIRST/LAST nesta navegação.");
    }
  }
  page.unstable_order = request.sorts.empty();
  page.sorts = request.sorts;
  if (page.sorts.empty()) page.sorts.push_back(DbTableSort{selected.front(), DbTableSortDirection::Asc, std::nullopt});

  DbBindList binds;
  page.sql = build_table_page_sql(connection.engine, request, selected, page.sorts, binds);
  const std::uint64_t row_limit = request.page_size + 1;

  DbQueryResult result;
  // The editor's statement road reads the text with its dialect-free lexer,
  // which takes a backslash in a quoted name for an escape; a page whose
  // names it would split into several statements is read as a bound one.
  if (binds.empty() && !tokenize_sql(page.sql).has_multiple_statements) {
    result = execute_database_query(manager, key, page.sql, row_limit, true);
  } else {
    const Clock::time_point fetch_start = Clock::now();
    StatementLimit limit(kDbTablePageLimit.get());
    try {
      const bool names_in_full = request.schema && !text::trim_white_space(*request.schema).empty();
      result = read_table_page_rows(manager, key, connection, page.sql, binds, row_limit, limit.token(), names_in_full);
    } catch (...) {
      rethrow_catalog_failure(limit);
    }
    result.elapsed_ms = elapsed_ms(fetch_start);
  }

  if (result.columns.empty()) {
    result.columns = selected;
    result.column_types.clear();
    for (const std::string& name : selected) {
      const auto it = by_name.find(name);
      result.column_types.push_back(it == by_name.end() ? std::string() : it->second->data_type);
    }
  }
  page.has_next = result.rows.size() > request.page_size;
  if (page.has_next) {
    result.rows.resize(request.page_size);
    result.cell_handles.resize(std::min<std::size_t>(result.cell_handles.size(), request.page_size));
  }
  page.columns = std::move(result.columns);
  page.column_types = std::move(result.column_types);
  page.rows = std::move(result.rows);
  page.cell_handles = std::move(result.cell_handles);
  page.offset = static_cast<std::uint64_t>(request.offset);
  page.page_size = request.page_size;
  page.elapsed_ms = result.elapsed_ms;
  manager.performance->record("db.table_page.total", elapsed_ms(start), page.rows.size(), 2, 2);
  return page;
}

}  // namespace qv
