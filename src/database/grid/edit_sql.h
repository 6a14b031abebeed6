// The statements of the grid's edits, built from the table's details before
// anything is sent: the row key they address rows by, the checks a value
// must pass, and one UPDATE, INSERT or DELETE with every value bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "database/grid/grid_sql.h"
#include "database/grid/records.h"

namespace qv {

inline constexpr std::size_t kDbDeleteRowLimit = 1000;

struct DbGridStatement {
  std::string sql;
  DbBindList binds;
};

// The first primary key or unique constraint, in the details' order, whose
// columns are exactly the key's columns; a unique one only when none of its
// values is null.
std::optional<DbConstraint> find_row_key_constraint(const DbTableDetails& details, const DbRowKey& key);

// A cell text the grid cut at 16,384 characters and marked gives the part
// before the mark and true; any other text (or none) is given back whole.
struct DbExpectedCellText {
  std::optional<std::string> text;
  bool truncated = false;
};
DbExpectedCellText split_truncated_cell_text(const std::optional<std::string>& text);

// The cell's UPDATE, guarded by the row key and the value the grid showed.
DbGridStatement build_cell_update(DbEngine engine, const DbTableDetails& details, const DbCellUpdate& update);
// The row's INSERT; columns left to their default are not named.
DbGridStatement build_row_insert(DbEngine engine, const DbTableDetails& details, const DbRowInsert& insert);
// The bounds on the number of rows, checked before the details are read.
void check_row_delete_count(const DbRowDelete& request);
// One DELETE of every selected row, all by the same key.
DbGridStatement build_row_delete(DbEngine engine, const DbTableDetails& details, const DbRowDelete& request);

}  // namespace qv
