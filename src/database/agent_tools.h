// The agent's tools on a database connection its window opened: the
// catalogue listings and one SQL text run through the query editor's guards,
// with a small result. They never connect, reconnect or switch databases.
// Beside them, the inventory of every configured connection.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "agent_tools/agent_tool.h"
#include "database/catalog_records.h"
#include "database/query.h"
#include "database/query_result.h"
#include "errors/app_error.h"
#include "profiles/profile.h"

namespace qv {

class DatabaseManager;
class ProfileStore;
class SshSessionRegistry;

// What the connection inventory reports on; any may be missing.
struct AgentConnectionSources {
  std::shared_ptr<ProfileStore> profiles;
  std::shared_ptr<SshSessionRegistry> ssh_sessions;
  std::shared_ptr<DatabaseManager> databases;
};

// list_connections: the profiles with whether the calling window has them
// connected, never a credential.
AgentTools connection_agent_tools(AgentConnectionSources sources);
AgentTools database_agent_tools(std::shared_ptr<DatabaseManager> databases);

// The bodies of the database tools, on the calling window's connections.
Json run_database_list_databases(const std::shared_ptr<DatabaseManager>& databases, const AgentToolCall& call);
Json run_database_list_schemas(const std::shared_ptr<DatabaseManager>& databases, const AgentToolCall& call);
Json run_database_list_tables(const std::shared_ptr<DatabaseManager>& databases, const AgentToolCall& call);
Json run_database_list_columns(const std::shared_ptr<DatabaseManager>& databases, const AgentToolCall& call);
// Runs the reading the approval was decided on, or reads the text itself.
Json run_database_query(const std::shared_ptr<DatabaseManager>& databases, const AgentToolCall& call);

inline constexpr std::uint64_t kToolQueryDefaultRows = 50;
inline constexpr std::uint64_t kToolQueryMaxRows = 200;
// Longest cell text a query result keeps, in bytes.
inline constexpr std::size_t kToolCellCap = 500;

// {columns, rows, rowCount, truncated, affectedRows, elapsedMs}, each cell
// cut to 500 bytes on a character boundary, plus `notice` when one was cut.
Json truncate_query_cells_for_agent(DbQueryResult result);

// `maxRows` when it is a non-negative integer, else 50; then within 1..200.
std::uint64_t tool_query_row_limit(const Json& arguments);

// Whether the SQL text does nothing but read, by the generic reading. The
// server's signalling and administration functions (ending sessions,
// reloading its configuration, promoting a standby) count as changes.
bool sql_text_reads_only(std::string_view sql);

// A database_query call's text, read once as its connection's server reads
// it: the approval is decided on this reading and the same reading runs.
// Holds the refusal the guards found instead, which the run reports.
struct AgentSqlReading {
  std::optional<DbPreparedStatement> statement;
  std::optional<AppError> refusal;
  // A refused text runs nothing; it asks as its summed-up classification
  // in the same reading says (a refused batch of reads asks nothing).
  bool refused_text_reads_only = false;
  // Every function the statement calls acts only inside it (see
  // sql_calls_only_listed_functions): a read calling anything else asks.
  bool calls_only_listed = false;
  bool reads_only() const {
    return statement ? statement->classification.reads_only && calls_only_listed : refused_text_reads_only;
  }
};

// The reading of a database_query call whose `profileId` and `sql` are
// texts, on the owner window's connection; none otherwise.
std::optional<AgentSqlReading> read_agent_sql(const std::shared_ptr<DatabaseManager>& databases,
                                              const Json& arguments);

Json environment_tag_to_json(const std::optional<Environment>& tag);
Json columns_to_json(const std::vector<DbColumn>& columns);

}  // namespace qv
