// The agent's tools on a database connection its window opened: the
// catalogue listings and one SQL text run through the query editor's guards,
// with a small result. They never connect, reconnect or switch databases.
#pragma once

#include <optional>

#include "codex/tools/executor.h"
#include "database/query.h"
#include "database/query_result.h"
#include "errors/app_error.h"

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

// A database_query call's text, read once as its connection's server reads
// it: the approval is decided on this reading and the same reading runs.
// Holds the refusal the guards found instead, which the run reports.
struct CodexSqlReading {
  std::optional<DbPreparedStatement> statement;
  std::optional<AppError> refusal;
  // A refused text runs nothing; it asks as its summed-up classification
  // in the same reading says (a refused batch of reads asks nothing).
  bool refused_text_reads_only = false;
  bool reads_only() const {
    return statement ? statement->classification.reads_only : refused_text_reads_only;
  }
};

// The reading of a database_query call whose `profileId` and `sql` are
// texts, on the owner window's connection; none otherwise.
std::optional<CodexSqlReading> read_agent_sql(const CodexManager::Handles& handles, const Json& arguments);

Json run_database_list_databases(const CodexToolCall& call);
Json run_database_list_schemas(const CodexToolCall& call);
Json run_database_list_tables(const CodexToolCall& call);
Json run_database_list_columns(const CodexToolCall& call);
Json run_database_query(const CodexToolCall& call);

}  // namespace qv
