// The result of one statement or batch as the editor shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec_fwd.h"

namespace qv {

using DbCellRow = std::vector<std::optional<std::string>>;

struct DbQueryResult {
  std::vector<std::string> columns;
  std::vector<std::string> column_types;
  std::vector<DbCellRow> rows;          // display texts, null for SQL NULL
  std::vector<DbCellRow> cell_handles;  // same shape: handles of kept values
  bool truncated = false;               // more rows existed than were kept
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
  using Rows = std::vector<DbCellRow>;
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
