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

// Defined with the other statement forms in database/query_forms.cpp.
template <>
struct qv::json::Codec<qv::DbQueryResult> : qv::json::Declared<qv::DbQueryResult> {};
QV_JSON_DECLARED(qv::DbQueryResult)
