#include <filesystem>

#include "apiclient/agent_tools.h"
#include "apiclient/http/http_state.h"
#include "apiclient/store.h"
#include "apiclient/websocket.h"
#include "commands/apiclient/apiclient_commands.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "logging/log.h"
#include "profiles/profile_store.h"
#include "shell/app.h"
#include "shell/agent_tool_sources.h"
#include "shell/area.h"
#include "state/app_state.h"
#include "storage/store_notices.h"

namespace qv {
namespace {

constexpr std::string_view kApiclientWaits[] = {
    ApiWebSocketRuntime::kCloseLinger.name,
    HistoryGroupCommit::kHistoryGroupCommit.name,
};

// The history's journal is folded into its file, so that the data folder
// alone holds the history while the application is not running; a file that
// cannot be written keeps its journal for the next start.
void fold_history_at_end(App& app) {
  if (!app.state || !app.state->get<ApiClientStore>()) return;
  ApiClientStore& store = *app.state->get<ApiClientStore>();
  // A store this run never read changed nothing; only a journal an earlier
  // run left behind needs its fold.
  std::error_code ec;
  if (!store.load_tried() && !std::filesystem::exists(store.journal_path(), ec)) return;
  try {
    fold_api_history_journal(store, false);
  } catch (const AppError& error) {
    log::warn("apiclient", "histórico do cliente de API não consolidado no arquivo",
              {{"error", debug_string(error)}});
  }
}

void add_api_agent_tools(const AgentToolSources& sources, AgentToolList& list) {
  list.add(600, api_agent_tools({sources.state.get<ApiClientStore>(), sources.state.get<ApiHttpState>()}));
}


void build_api_store(StateBuild& build) {
  // Its secrets live beside the profiles' in the one credential store.
  const auto& profiles = build.state.get<ProfileStore>();
  if (!profiles) throw internal_error("armazenamento de perfis não inicializado");
  // The history grows with use: the store's files are read by its first
  // use, not before the application's first answer.
  build.state.set<ApiClientStore>(
      open_api_client_store(build.data_dir, profiles->credentials_handle(), build.state.get<StoreNotices>()));
}

void build_api_runtime(StateBuild& build) {
  build.state.set<ApiHttpState>(std::make_shared<ApiHttpState>());
}

constexpr StateStep kApiclientStateSteps[] = {
    {260, build_api_store},
    {270, build_api_runtime},
};

}  // namespace

const AreaDescriptor& apiclient_area() {
  static constexpr AreaDescriptor area{
      .name = "apiclient",
      .position = 260,
      .register_commands = register_apiclient_commands,
      .waits = kApiclientWaits,
      .state_steps = kApiclientStateSteps,
      .at_end = fold_history_at_end,
      .add_agent_tools = add_api_agent_tools,
  };
  return area;
}

}  // namespace qv
