#include "commands/remote_files/remote_files_commands.h"

#include "json/json.h"
#include "remote_files/file_list.h"
#include "shell/app.h"
#include "state/app_state.h"

namespace qv {

void register_remote_files_commands(CommandTable& table) {
  table.add("workspace_files_remote", [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto session_id = args.get<std::string>("sessionId");
    const auto root = args.get<std::string>("root");
    const auto options = args.get<WorkspaceSearchOptions>("options");
    return json::encode(list_remote_workspace(context.state(), context.window_label(), session_id, root, options));
  });
}

}  // namespace qv
