#include "database/grid/edits.h"

#include <chrono>

#include <fmt/format.h>

#include "database/catalog.h"
#include "database/errors.h"
#include "database/grid/edit_sql.h"
#include "errors/app_error.h"
#include "runtime/deadline.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

void refuse_read_only(const DbConnection& connection, std::string_view message) {
  if (connection.read_only) throw validation_error(message);
}

}  // namespace

std::uint64_t execute_counted_mutation(const DbPool& pool, std::string_view sql, const DbBindList& binds,
                                       std::uint64_t expected) {
  try {
    PooledConnection lease = pool->acquire();
    lease->begin();
    std::uint64_t count = 0;
    {
      std::unique_ptr<DbRows> rows = lease->query(sql, binds);
      while (rows->next()) {
      }
      count = rows->affected_rows();
    }
    if (count == expected) {
      lease->commit();
    } else {
      lease->rollback();
    }
    return count;
  } catch (const DbError& failure) {
    throw map_database_error(failure);
  }
}

DbMutationResult update_table_cell(DatabaseManager& manager, const DbConnectionKey& key, const DbCellUpdate& request) {
  const DbConnection connection = require_connected_database(manager, key);
  refuse_read_only(connection, "Esta conexão está em modo somente-leitura. Edições na grade estão desativadas.");
  const DbTableDetails details = load_table_details(manager, key, request.schema, request.table);
  const DbGridStatement statement = build_cell_update(connection.engine, details, request);
  const Clock::time_point start = Clock::now();
  const std::uint64_t count = execute_counted_mutation(connection.pool, statement.sql, statement.binds, 1);
  if (count == 0) {
    throw validation_error(
        "A linha mudou no banco depois da consulta. Atualize os resultados antes de editar novamente.");
  }
  if (count > 1) throw validation_error("A edição atingiria mais de uma linha e foi desfeita por segurança.");
  return DbMutationResult{statement.sql, 1, elapsed_ms(start)};
}

DbMutationResult insert_table_row(DatabaseManager& manager, const DbConnectionKey& key, const DbRowInsert& request) {
  const DbConnection connection = require_connected_database(manager, key);
  refuse_read_only(connection, "Esta conexão está em modo somente-leitura. Inclusões estão desativadas.");
  const DbTableDetails details = load_table_details(manager, key, request.schema, request.table);
  const DbGridStatement statement = build_row_insert(connection.engine, details, request);
  const Clock::time_point start = Clock::now();
  if (execute_counted_mutation(connection.pool, statement.sql, statement.binds, 1) != 1) {
    throw validation_error("A inclusão não criou exatamente uma linha e foi desfeita.");
  }
  return DbMutationResult{statement.sql, 1, elapsed_ms(start)};
}

DbMutationResult delete_table_rows(DatabaseManager& manager, const DbConnectionKey& key, const DbRowDelete& request) {
  const DbConnection connection = require_connected_database(manager, key);
  refuse_read_only(connection, "Esta conexão está em modo somente-leitura. Exclusões estão desativadas.");
  check_row_delete_count(request);
  const DbTableDetails details = load_table_details(manager, key, request.schema, request.table);
  const DbGridStatement statement = build_row_delete(connection.engine, details, request);
  const Clock::time_point start = Clock::now();
  const std::uint64_t expected = request.row_keys.size();
  const std::uint64_t count = execute_counted_mutation(connection.pool, statement.sql, statement.binds, expected);
  if (count != expected) {
    throw validation_error(
        fmt::format("A exclusão esperava {} linha(s), mas encontrou {}; tudo foi desfeito.", expected, count));
  }
  return DbMutationResult{statement.sql, count, elapsed_ms(start)};
}

}  // namespace qv
