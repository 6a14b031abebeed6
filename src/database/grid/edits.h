// The grid's edits: one cell updated, one row inserted, selected rows
// deleted. Each runs one statement in a transaction of its own on the
// connection's pool and keeps it only when exactly the expected rows
// changed; anything else is rolled back and refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "database/grid/grid_sql.h"
#include "database/grid/records.h"
#include "database/manager.h"

namespace qv {

// Runs the statement with its values in a transaction of a pooled
// connection: committed when the server reports `expected` changed rows,
// rolled back otherwise. Gives the reported count either way. A failure
// leaves nothing behind (the pool rolls back what was not committed before
// it lends the connection again). Throws AppError.
std::uint64_t execute_counted_mutation(const DbPool& pool, std::string_view sql, const DbBindList& binds,
                                       std::uint64_t expected);

// Each throws AppError (its refusals, the catalog's, the mapped database
// failures).
DbMutationResult update_table_cell(DatabaseManager& manager, const DbConnectionKey& key, const DbCellUpdate& request);
DbMutationResult insert_table_row(DatabaseManager& manager, const DbConnectionKey& key, const DbRowInsert& request);
DbMutationResult delete_table_rows(DatabaseManager& manager, const DbConnectionKey& key, const DbRowDelete& request);

}  // namespace qv
