#include "commands/remote_files/remote_files_commands.h"

#include "commands/session/session_state.h"
#include "commands/workspace_trust/trust_state.h"
#include "json/decode.h"
#include "json/json.h"
#include "remote_files/file_list.h"
#include "remote_files/remote_index.h"
#include "remote_search/remote_engine.h"
#include "shell/app.h"
#include "state/app_state.h"

namespace qv {

void register_remote_files_commands(CommandTable& table) {
  table.add("workspace_files_remote", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto session_id = args.get<std::string>("sessionId");
              const auto root = args.get<std::string>("root");
              const auto options = args.get<WorkspaceSearchOptions>("options");
              AppState& state = context.state();
              const RemoteListingStores stores{require_ssh_sessions(state), require_trust_store(state),
                                               *state.get<RemoteIndexStore>(), *state.get<RemoteEngineCache>()};
              return json::encode(list_remote_workspace(stores, context.window_label(), session_id, root, options));
            });
}

}  // namespace qv
