// One page of a table for the data grid: the request checked against the
// table's live columns, one SELECT of the page and one row more (so the
// grid learns whether a next page exists without counting), read on the
// connection's pool while catalog reads of the connection wait.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "database/grid/grid_sql.h"
#include "database/grid/records.h"
#include "database/manager.h"
#include "runtime/waits.h"

namespace qv {

inline constexpr std::uint64_t kDbMaxPageSize = 1000;
// The limit of the page's parameterised read.
inline constexpr NamedWait kDbTablePageLimit{"db.table_page.limit", std::chrono::seconds(60)};

// Reads `sql` with its bound values on the pool, keeping at most
// `row_limit` rows; an empty result still names its columns. Throws DbError
// or, through the row decoder, nothing else. Only a statement that names its
// table in full (`names_in_full`: with its schema) may run as one kept
// prepared: a bare name kept that way would go on reading the table it
// found first, not one created since in a schema searched before it.
DbQueryResult read_table_page_rows(DatabaseManager& manager, const DbConnectionKey& key, const DbConnection& connection,
                                   std::string_view sql, const DbBindList& binds, std::uint64_t row_limit,
                                   const CancellationToken& stop, bool names_in_full);

// The whole page read. Throws AppError.
DbTablePage read_table_page(DatabaseManager& manager, const DbConnectionKey& key, const DbTablePageRequest& request);

}  // namespace qv
