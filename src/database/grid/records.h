// The records of the data grid: what the grid asks for (a table page with
// its sorts and quick filters, a cell update, a row insert, a row delete)
// and what it gets back (a page, the editable source of a result, the result
// of an edit). Requests decode from an object or from an array of their
// fields in order; answers write every key in their fixed order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "database/catalog_records.h"
#include "database/query_result.h"
#include "json/codec_fwd.h"

namespace qv {

// ---- table page request ------------------------------------------------------

enum class DbTableSortDirection { Asc, Desc };
enum class DbTableNullsOrder { First, Last };

struct DbTableSort {
  std::string column;
  DbTableSortDirection direction = DbTableSortDirection::Asc;
  std::optional<DbTableNullsOrder> nulls;
  friend bool operator==(const DbTableSort&, const DbTableSort&) = default;
};

enum class DbTableFilterOperator {
  Eq,
  Ne,
  Gt,
  Gte,
  Lt,
  Lte,
  Like,
  NotLike,
  IsNull,
  IsNotNull,
  In,
  NotIn,
  Between,
  NotBetween,
};

enum class DbTableFilterValueKind { String, Number, Boolean };

// One operand, always carried as text; the kind tells how it is compared.
struct DbTableFilterValue {
  DbTableFilterValueKind kind = DbTableFilterValueKind::String;
  std::string value;
  friend bool operator==(const DbTableFilterValue&, const DbTableFilterValue&) = default;
};

struct DbTableFilter {
  std::string column;
  DbTableFilterOperator op = DbTableFilterOperator::Eq;
  std::optional<DbTableFilterValue> value;
  std::vector<DbTableFilterValue> values;
  friend bool operator==(const DbTableFilter&, const DbTableFilter&) = default;
};

// A tree of conditions joined by AND and OR groups.
struct DbTableFilterExpression;
struct DbFilterCondition {
  DbTableFilter filter;
};
struct DbFilterAnd {
  std::vector<DbTableFilterExpression> expressions;
};
struct DbFilterOr {
  std::vector<DbTableFilterExpression> expressions;
};
struct DbTableFilterExpression {
  std::variant<DbFilterCondition, DbFilterAnd, DbFilterOr> value;
};

struct DbTablePageRequest {
  std::string database;
  std::optional<std::string> schema;
  std::string table;
  std::optional<std::vector<std::string>> columns;
  std::uint64_t page_size = 0;
  std::int64_t offset = 0;
  std::vector<DbTableSort> sorts;
  std::vector<DbTableFilter> filters;
  std::optional<DbTableFilterExpression> filter_expression;
};

// ---- table page -----------------------------------------------------------------

struct DbTablePage {
  std::vector<std::string> columns;
  std::vector<std::string> column_types;
  DbResultRows rows;
  DbResultRows cell_handles;
  std::uint64_t offset = 0;
  std::uint64_t page_size = 0;
  bool has_next = false;
  std::optional<std::uint64_t> total;  // never counted
  std::uint64_t elapsed_ms = 0;
  std::string sql;
  std::vector<DbTableSort> sorts;
  bool unstable_order = false;
  DbTableDetails details;
};

// ---- editable source ----------------------------------------------------------

struct DbEditableSource {
  std::optional<std::string> schema;
  std::string table;
  DbTableDetails details;
  // One entry per result column: the backing table column, or none.
  std::vector<std::optional<std::string>> column_mappings;
};

// ---- edits ------------------------------------------------------------------------

// What an edit writes into a cell.
enum class DbCellValueMode { Value, Null, Default };

// A row's key values as the grid showed them, by column name.
using DbRowKey = std::map<std::string, std::optional<std::string>>;

struct DbCellUpdate {
  std::optional<std::string> schema;
  std::string table;
  std::string column;
  std::optional<std::string> value;
  DbCellValueMode value_mode = DbCellValueMode::Value;
  // The cell as the grid showed it; none when it showed NULL.
  std::optional<std::string> original_value;
  DbRowKey primary_key;
};

struct DbRowInsertValue {
  std::optional<std::string> value;
  DbCellValueMode value_mode = DbCellValueMode::Value;
};

struct DbRowInsert {
  std::optional<std::string> schema;
  std::string table;
  // Visited in byte order of the column names.
  std::map<std::string, DbRowInsertValue> values;
};

struct DbRowDelete {
  std::optional<std::string> schema;
  std::string table;
  std::vector<DbRowKey> row_keys;
};

struct DbMutationResult {
  std::string sql;
  std::uint64_t affected_rows = 0;
  std::uint64_t elapsed_ms = 0;
};

}  // namespace qv

template <>
struct qv::json::Codec<qv::DbTableSortDirection> : qv::json::Declared<qv::DbTableSortDirection> {};
QV_JSON_DECLARED(qv::DbTableSortDirection)
template <>
struct qv::json::Codec<qv::DbTableNullsOrder> : qv::json::Declared<qv::DbTableNullsOrder> {};
QV_JSON_DECLARED(qv::DbTableNullsOrder)
template <>
struct qv::json::Codec<qv::DbTableFilterOperator> : qv::json::Declared<qv::DbTableFilterOperator> {};
QV_JSON_DECLARED(qv::DbTableFilterOperator)
template <>
struct qv::json::Codec<qv::DbTableFilterValueKind> : qv::json::Declared<qv::DbTableFilterValueKind> {};
QV_JSON_DECLARED(qv::DbTableFilterValueKind)
template <>
struct qv::json::Codec<qv::DbCellValueMode> : qv::json::Declared<qv::DbCellValueMode> {};
QV_JSON_DECLARED(qv::DbCellValueMode)

template <>
struct qv::json::Codec<qv::DbTableSort> : qv::json::Declared<qv::DbTableSort> {};
QV_JSON_DECLARED(qv::DbTableSort)
template <>
struct qv::json::Codec<qv::DbTableFilterValue> : qv::json::Declared<qv::DbTableFilterValue> {};
QV_JSON_DECLARED(qv::DbTableFilterValue)
template <>
struct qv::json::Codec<qv::DbTableFilter> : qv::json::Declared<qv::DbTableFilter> {};
QV_JSON_DECLARED(qv::DbTableFilter)
template <>
struct qv::json::Codec<qv::DbTableFilterExpression> : qv::json::Declared<qv::DbTableFilterExpression> {};
QV_JSON_DECLARED(qv::DbTableFilterExpression)
template <>
struct qv::json::Codec<qv::DbTablePageRequest> : qv::json::Declared<qv::DbTablePageRequest> {};
QV_JSON_DECLARED(qv::DbTablePageRequest)
template <>
struct qv::json::Codec<qv::DbTablePage> : qv::json::Declared<qv::DbTablePage> {};
QV_JSON_DECLARED(qv::DbTablePage)
template <>
struct qv::json::Codec<qv::DbEditableSource> : qv::json::Declared<qv::DbEditableSource> {};
QV_JSON_DECLARED(qv::DbEditableSource)
template <>
struct qv::json::Codec<qv::DbCellUpdate> : qv::json::Declared<qv::DbCellUpdate> {};
QV_JSON_DECLARED(qv::DbCellUpdate)
template <>
struct qv::json::Codec<qv::DbRowInsertValue> : qv::json::Declared<qv::DbRowInsertValue> {};
QV_JSON_DECLARED(qv::DbRowInsertValue)
template <>
struct qv::json::Codec<qv::DbRowInsert> : qv::json::Declared<qv::DbRowInsert> {};
QV_JSON_DECLARED(qv::DbRowInsert)
template <>
struct qv::json::Codec<qv::DbRowDelete> : qv::json::Declared<qv::DbRowDelete> {};
QV_JSON_DECLARED(qv::DbRowDelete)
template <>
struct qv::json::Codec<qv::DbMutationResult> : qv::json::Declared<qv::DbMutationResult> {};
QV_JSON_DECLARED(qv::DbMutationResult)
