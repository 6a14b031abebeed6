#include "codex/connection_hooks.h"
#include "commands/database/database_commands.h"
#include "database/agent_tools.h"
#include "database/catalog_query.h"
#include "database/connection.h"
#include "database/connection_key.h"
#include "database/grid/table_page.h"
#include "database/manager.h"
#include "database/pool.h"
#include "database/query.h"
#include "database/transactions.h"
#include "performance/performance.h"
#include "profiles/profile_store.h"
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
    kDbCloseStopAnswer.name,
    kDbQueryTimeLimit.name,
    kDbStopAnswer.name,
    kDbHeapReleaseDelay.name,
    kDbHeapReleaseRetry.name,
    kDbTransactionControlLimit.name,
    "db.mysql.kill_connect",
};

void add_database_agent_tools(const AgentToolSources& sources, AgentToolList& list) {
  const AppState& state = sources.state;
  list.add(100, connection_agent_tools(
                    {state.get<ProfileStore>(), state.get<SshSessionRegistry>(), state.get<DatabaseManager>()}));
  list.add(500, database_agent_tools(state.get<DatabaseManager>()));
}

void add_database_conversation_hooks(const AgentToolSources& sources, CodexConnectionHooks& hooks) {
  const std::shared_ptr<DatabaseManager>& databases = sources.state.get<DatabaseManager>();
  if (!databases) return;
  hooks.active_database = [databases](const std::string& window, const std::string& profile_id) {
    const DbConnectionKey key = database_connection_key(window, profile_id);
    return databases->connections.read([&](const DatabaseManager::ConnectionMap& connections) {
      const auto found = connections.find(key);
      return found == connections.end() ? std::optional<std::string>() : std::optional(found->second.database);
    });
  };
}

void build_database(StateBuild& build) {
  auto database = create_database_manager(build.state.get<PerformanceRecorder>());
  // A database profile that changes or goes takes its connections with it,
  // in every window.
  if (const auto& profiles = build.state.get<ProfileStore>()) {
    profiles->set_connection_release([weak = std::weak_ptr<DatabaseManager>(database)](const std::string& profile_id) {
      if (const auto manager = weak.lock()) disconnect_database_on_profile_change(*manager, profile_id);
    });
  }
  build.state.set<DatabaseManager>(std::move(database));
}

constexpr StateStep kDatabaseStateSteps[] = {
    {70, build_database},
};

}  // namespace

const AreaDescriptor& database_area() {
  static constexpr AreaDescriptor area{
      .name = "database",
      .position = 180,
      .register_commands = register_database_commands,
      .waits = kDatabaseWaits,
      .state_steps = kDatabaseStateSteps,
      .add_agent_tools = add_database_agent_tools,
      .add_conversation_hooks = add_database_conversation_hooks,
  };
  return area;
}

}  // namespace qv
