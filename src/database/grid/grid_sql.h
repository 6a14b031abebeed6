// The SQL text the data grid sends: every name quoted, every value bound.
// Builders append each value to the statement's bind list just before they
// write its placeholder, so the list is always in placeholder order ("$n" on
// PostgreSQL, "?" on MySQL and SQLite). All functions here are pure; their
// refusals are validation errors.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/driver.h"
#include "database/grid/records.h"

namespace qv {

// The parameters of one statement, in placeholder order: a text, or NULL.
using DbBindList = std::vector<DbParam>;

inline constexpr std::size_t kDbFilterValueLimit = 16384;  // characters
inline constexpr std::size_t kDbFilterConditionLimit = 32;
// The deepest a node of the filter tree may lie, the root lying at 0.
inline constexpr std::size_t kDbFilterMaxDepth = 8;

// The pieces with the separator between them.
std::string join_sql(const std::vector<std::string>& parts, std::string_view separator);

// The placeholder of the n-th parameter (from 1).
std::string bind_placeholder(DbEngine engine, std::size_t n);
// Appends `value` and gives its placeholder.
std::string bind_value(DbEngine engine, DbBindList& binds, DbParam value);

std::vector<std::string> quote_sql_identifier_list(DbEngine engine, const std::vector<std::string>& names);

// The operand as a placeholder, cast to the kind's type where needed, after
// its text passed the kind's checks.
std::string cast_filter_value(DbEngine engine, const DbTableFilterValue& value, DbBindList& binds);
// The column cast to the type its operands are compared in.
std::string cast_filter_column(DbEngine engine, std::string_view quoted_column, DbTableFilterValueKind kind);
void check_filter_value_list(const std::vector<DbTableFilterValue>& values, std::size_t minimum, std::size_t maximum);
// One quick-filter condition.
std::string build_filter_sql(DbEngine engine, const DbTableFilter& filter, DbBindList& binds);

// Every condition of the tree, depth first, after its shape checks (depth,
// groups of at least two members).
void collect_filter_conditions(const DbTableFilterExpression& node, std::size_t depth,
                               std::vector<const DbTableFilter*>& out);
std::string build_filter_expression_sql(DbEngine engine, const DbTableFilterExpression& node, DbBindList& binds);
std::string build_order_by_item(DbEngine engine, const DbTableSort& sort);

// Equality under which NULL equals NULL; both sides are SQL already.
std::string null_safe_equals_sql(DbEngine engine, std::string_view left, std::string_view right);
// The cell's expected text; when the grid showed it cut, only its first
// 16,384 characters are compared.
std::string cell_text_matches_sql(DbEngine engine, std::string_view quoted_column, std::string_view value,
                                  bool truncated);

// The page SELECT: the selected columns, the table, the flat filters then the
// tree, the sorts, one row more than the page and the offset.
std::string build_table_page_sql(DbEngine engine, const DbTablePageRequest& request,
                                 const std::vector<std::string>& selected, const std::vector<DbTableSort>& sorts,
                                 DbBindList& binds);

}  // namespace qv
