// The result of one statement or batch as the editor shows it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "json/codec_fwd.h"

namespace qv {

using DbCellRow = std::vector<std::optional<std::string>>;

// The rows of a result. A row is kept either as its cells or, when it was
// written as it came off the driver, as the compact JSON text of its cells
// (an array of strings and nulls): the answer then takes that text as it
// stands, and no text object per cell is ever made for it. Reading a row
// gives its cells either way.
class DbResultRows {
 public:
  struct Row {
    // The row's JSON text; empty when the row is kept as `cells`.
    std::string text;
    DbCellRow cells;
    // A row of this many nulls, kept as neither text nor cells.
    std::size_t nulls = 0;
  };
  using const_iterator = std::vector<Row>::const_iterator;

  DbResultRows() = default;
  // Not explicit: rows of cells are rows of a result as they are.
  DbResultRows(std::vector<DbCellRow> rows);
  DbResultRows(std::initializer_list<DbCellRow> rows) : DbResultRows(std::vector<DbCellRow>(rows)) {}

  void push_back(DbCellRow row) { rows_.push_back(Row{{}, std::move(row), 0}); }
  // `text` must be a compact JSON array of strings and nulls, as the
  // answer writer writes them.
  void push_written(std::string text) { rows_.push_back(Row{std::move(text), {}, 0}); }
  void push_nulls(std::size_t cells) { rows_.push_back(Row{{}, {}, cells}); }
  void reserve(std::size_t count) { rows_.reserve(count); }
  // Keeps the first `count` rows (never more rows than there are).
  void resize(std::size_t count);
  void erase(const_iterator at) { rows_.erase(at); }
  void clear() { rows_.clear(); }

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }
  const Row& row(std::size_t index) const { return rows_[index]; }
  Row& row(std::size_t index) { return rows_[index]; }
  // The cells of a row, read back from its text when it was written.
  DbCellRow operator[](std::size_t index) const { return cells_of(rows_[index]); }
  static DbCellRow cells_of(const Row& row);
  std::vector<DbCellRow> all_cells() const;
  // Every row as its cells, for a reader of whole rows.
  operator std::vector<DbCellRow>() const { return all_cells(); }
  friend bool operator==(const DbResultRows& a, const DbResultRows& b) { return a.all_cells() == b.all_cells(); }

 private:
  std::vector<Row> rows_;
};

struct DbQueryResult {
  std::vector<std::string> columns;
  std::vector<std::string> column_types;
  DbResultRows rows;          // display texts, null for SQL NULL
  DbResultRows cell_handles;  // same shape: handles of kept values
  bool truncated = false;     // more rows existed than were kept
  std::optional<std::uint64_t> affected_rows;
  std::uint64_t elapsed_ms = 0;
};

}  // namespace qv

namespace qv::json {

// How grid rows go into an answer: each row as compact text at once, not as
// a tree node per cell that is made, walked once to be written and freed;
// 5,000 rows of 20 cells would otherwise be 100,000 nodes on the way of every
// result. A cell long enough for the writers to lend it (a cut text of 16 KB)
// keeps its row a tree, so that its text is not copied into the answer.
// Defined in database/query_forms.cpp.
struct CellRowsText {
  using Rows = DbResultRows;
  static Rows decode(const Node& node);
  static std::string expected();
  static Json encode(const Rows& rows);
  // Rows given up: a long cell's text moves into the answer.
  static Json encode(Rows&& rows);
};

}  // namespace qv::json

// Defined with the other statement forms in database/query_forms.cpp.
template <>
struct qv::json::Codec<qv::DbQueryResult> : qv::json::Declared<qv::DbQueryResult> {};
QV_JSON_DECLARED(qv::DbQueryResult)
