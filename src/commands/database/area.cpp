#include "commands/database/database_commands.h"
#include "database/agent_tools.h"
#include "database/catalog_query.h"
#include "database/connection.h"
#include "database/grid/table_page.h"
#include "database/pool.h"
#include "database/query.h"
#include "database/transactions.h"
#include "shell/agent_tool_sources.h"
#include "shell/area.h"

namespace qv {
namespace {

constexpr std::string_view kDatabaseWaits[] = {
    kCatalogStatementLimit.name,
    kDbHealthProbeLimit.name,
    kDbTablePageLimit.name,
    kDbAcquireTimeout.name,
    kDbIdleTimeout.name,
    kDbSqliteIdleTimeout.name,
    kDbMaxLifetime.name,
    kDbSlowAcquire.name,
    kDbConnectRetryPause.name,
    kDbCancelSettle.name,
    kDbUpkeepRetry.name,
    kDbQueryTimeLimit.name,
    kDbHeapReleaseDelay.name,
    kDbHeapReleaseRetry.name,
    kDbTransactionControlLimit.name,
    "db.mysql.kill_connect",
};

void add_database_agent_tools(const AgentToolSources& sources, AgentToolList& list) {
  const CodexManager::Handles& handles = sources.handles;
  list.add(100, connection_agent_tools({handles.profiles, handles.ssh_sessions, handles.databases}));
  list.add(500, database_agent_tools(handles.databases));
}

}  // namespace

const AreaDescriptor& database_area() {
  static constexpr AreaDescriptor area{
      .name = "database",
      .position = 180,
      .register_commands = register_database_commands,
      .waits = kDatabaseWaits,
      .add_agent_tools = add_database_agent_tools,
  };
  return area;
}

}  // namespace qv
