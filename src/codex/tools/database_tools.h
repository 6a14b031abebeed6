// The agent's tools on a database connection its window opened: the
// catalogue listings and one SQL text run through the query editor's guards,
// with a small result. They never connect, reconnect or switch databases.
#pragma once

#include "codex/tools/executor.h"
#include "database/query_result.h"

namespace qv {

inline constexpr std::uint64_t kToolQueryDefaultRows = 50;
inline constexpr std::uint64_t kToolQueryMaxRows = 200;
// Longest cell text a query result keeps, in bytes.
inline constexpr std::size_t kToolCellCap = 500;

// {columns, rows, rowCount, truncated, affectedRows, elapsedMs}, each cell
// cut to 500 bytes on a character boundary, plus `notice` when one was cut.
Json truncate_query_cells_for_agent(DbQueryResult result);

// `maxRows` when it is a non-negative integer, else 50; then within 1..200.
std::uint64_t tool_query_row_limit(const Json& arguments);

Json run_database_list_databases(const CodexToolCall& call);
Json run_database_list_schemas(const CodexToolCall& call);
Json run_database_list_tables(const CodexToolCall& call);
Json run_database_list_columns(const CodexToolCall& call);
Json run_database_query(const CodexToolCall& call);

}  // namespace qv
