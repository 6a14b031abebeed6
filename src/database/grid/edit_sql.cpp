#include "database/grid/edit_sql.h"

#include <fmt/format.h>

#include "database/cells/cell_text.h"
#include "database/identifiers.h"
#include "errors/app_error.h"
#include "text/utf8.h"

namespace qv {
namespace {

const DbColumn* find_column(const DbTableDetails& details, std::string_view name) {
  for (const DbColumn& column : details.columns) {
    if (column.name == name) return &column;
  }
  return nullptr;
}

bool is_row_key_kind(const DbConstraint& constraint) {
  return constraint.kind == "primary key" || constraint.kind == "unique";
}

bool allows(const DbColumn& column, const std::string& value) {
  if (column.allowed_values.empty()) return true;
  for (const std::string& label : column.allowed_values) {
    if (label == value) return true;
  }
  return false;
}

// The row's conditions on the key columns, in key order, each value bound.
std::vector<std::string> key_conditions(DbEngine engine, const std::vector<std::string>& key_columns,
                                        const DbRowKey& key, DbBindList& binds) {
  std::vector<std::string> conditions;
  for (const std::string& column : key_columns) {
    const std::string quoted = quote_sql_identifier(engine, column);
    const std::string placeholder = bind_value(engine, binds, key.at(column));
    conditions.push_back(null_safe_equals_sql(engine, quoted, placeholder));
  }
  return conditions;
}

}  // namespace

std::optional<DbConstraint> find_row_key_constraint(const DbTableDetails& details, const DbRowKey& key) {
  for (const DbConstraint& constraint : details.constraints) {
    if (!is_row_key_kind(constraint) || constraint.columns.empty() || constraint.columns.size() != key.size()) continue;
    bool qualifies = true;
    for (const std::string& column : constraint.columns) {
      const auto it = key.find(column);
      if (it == key.end() || (constraint.kind == "unique" && !it->second)) {
        qualifies = false;
        break;
      }
    }
    if (qualifies) return constraint;
  }
  return std::nullopt;
}

DbExpectedCellText split_truncated_cell_text(const std::optional<std::string>& text) {
  if (!text) return {};
  if (text->size() >= kCellTruncationMark.size() && text->ends_with(kCellTruncationMark)) {
    const std::string_view before = std::string_view(*text).substr(0, text->size() - kCellTruncationMark.size());
    if (text::scalar_count(before) == kCellTextLimit) return {std::string(before), true};
  }
  return {*text, false};
}

DbGridStatement build_cell_update(DbEngine engine, const DbTableDetails& details, const DbCellUpdate& update) {
  const DbColumn* column = find_column(details, update.column);
  if (!column) throw validation_error("A coluna selecionada não existe mais.");
  const std::optional<DbConstraint> row_key = find_row_key_constraint(details, update.primary_key);
  if (!row_key) throw validation_error("A tabela não possui chave primária; a edição segura pela grade não é possível.");
  const std::string table = quote_table_name(engine, update.schema, update.table);
  const std::string quoted_column = quote_sql_identifier(engine, update.column);

  DbGridStatement statement;
  std::string assigned;
  switch (update.value_mode) {
    case DbCellValueMode::Value: {
      if (!update.value) throw validation_error("Use a ação NULL para gravar um valor nulo explicitamente.");
      if (!allows(*column, *update.value)) throw validation_error("O valor informado não pertence ao ENUM desta coluna.");
      const std::string placeholder = bind_value(engine, statement.binds, *update.value);
      assigned = engine == DbEngine::Postgres ? fmt::format("CAST({} AS {})", placeholder, column->data_type) : placeholder;
      break;
    }
    case DbCellValueMode::Null:
      if (!column->nullable) throw validation_error("Esta coluna não aceita NULL.");
      assigned = "NULL";
      break;
    case DbCellValueMode::Default:
      if (!column->default_value) throw validation_error("Esta coluna não possui valor padrão definido.");
      // SQLite has no DEFAULT in an UPDATE: the column's own expression is
      // written instead (the statement still runs as exactly one).
      assigned = engine == DbEngine::Sqlite ? *column->default_value : std::string("DEFAULT");
      break;
  }
  std::vector<std::string> conditions = key_conditions(engine, row_key->columns, update.primary_key, statement.binds);
  const DbExpectedCellText expected = split_truncated_cell_text(update.original_value);
  const std::string placeholder = bind_value(engine, statement.binds, expected.text);
  conditions.push_back(cell_text_matches_sql(engine, quoted_column, placeholder, expected.truncated));
  statement.sql = fmt::format("UPDATE {} SET {} = {} WHERE {};", table, quoted_column, assigned, join_sql(conditions, " AND "));
  return statement;
}

DbGridStatement build_row_insert(DbEngine engine, const DbTableDetails& details, const DbRowInsert& insert) {
  if (insert.values.size() > details.columns.size()) throw validation_error("A inclusão contém colunas inválidas.");
  const std::string table = quote_table_name(engine, insert.schema, insert.table);
  DbGridStatement statement;
  std::vector<std::string> names;
  std::vector<std::string> values;
  for (const auto& [name, entry] : insert.values) {
    const DbColumn* column = find_column(details, name);
    if (!column) throw validation_error("Uma coluna da inclusão não existe mais.");
    std::string expression;
    switch (entry.value_mode) {
      case DbCellValueMode::Default: continue;
      case DbCellValueMode::Null:
        if (!column->nullable) throw validation_error(fmt::format("A coluna {} não aceita NULL.", name));
        expression = "NULL";
        break;
      case DbCellValueMode::Value: {
        if (!entry.value) throw validation_error("Informe um valor ou escolha NULL/PADRÃO.");
        if (!allows(*column, *entry.value)) throw validation_error("Um valor informado não pertence ao ENUM da coluna.");
        const std::string placeholder = bind_value(engine, statement.binds, *entry.value);
        expression =
            engine == DbEngine::Postgres ? fmt::format("CAST({} AS {})", placeholder, column->data_type) : placeholder;
        break;
      }
    }
    names.push_back(quote_sql_identifier(engine, name));
    values.push_back(std::move(expression));
  }
  if (names.empty()) {
    statement.sql = engine == DbEngine::Mysql ? fmt::format("INSERT INTO {} () VALUES ();", table)
                                              : fmt::format("INSERT INTO {} DEFAULT VALUES;", table);
  } else {
    statement.sql = fmt::format("INSERT INTO {} ({}) VALUES ({});", table, join_sql(names, ", "), join_sql(values, ", "));
  }
  return statement;
}

void check_row_delete_count(const DbRowDelete& request) {
  if (request.row_keys.empty()) throw validation_error("Selecione ao menos uma linha para excluir.");
  if (request.row_keys.size() > kDbDeleteRowLimit) {
    throw validation_error(fmt::format("Exclua no máximo {} linhas por operação.", kDbDeleteRowLimit));
  }
}

DbGridStatement build_row_delete(DbEngine engine, const DbTableDetails& details, const DbRowDelete& request) {
  check_row_delete_count(request);
  const std::optional<DbConstraint> row_key = find_row_key_constraint(details, request.row_keys.front());
  if (!row_key) throw validation_error("A exclusão exige uma chave primária ou UNIQUE completa e não nula.");
  for (const DbRowKey& key : request.row_keys) {
    const std::optional<DbConstraint> found = find_row_key_constraint(details, key);
    if (!found || found->columns != row_key->columns) {
      throw validation_error("Todas as linhas devem usar a mesma chave segura.");
    }
  }
  const std::string table = quote_table_name(engine, request.schema, request.table);
  DbGridStatement statement;
  std::vector<std::string> rows;
  rows.reserve(request.row_keys.size());
  for (const DbRowKey& key : request.row_keys) {
    rows.push_back("(" + join_sql(key_conditions(engine, row_key->columns, key, statement.binds), " AND ") + ")");
  }
  statement.sql = fmt::format("DELETE FROM {} WHERE {};", table, join_sql(rows, " OR "));
  return statement;
}

}  // namespace qv
