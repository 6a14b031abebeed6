#include "commands/remote_replace/remote_replace_commands.h"

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "remote_replace/remote_replace.h"
#include "sftp/frame.h"
#include "shell/app.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"
#include "workspace_search/records.h"

namespace qv {

void register_remote_replace_commands(CommandTable& table) {
  table.add("workspace_replace_remote", [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto session_id = args.get<std::string>("sessionId");
    const auto root = args.get<std::string>("root");
    const auto files = args.get<std::vector<WorkspaceReplaceFile>>("files");
    const auto replacement = args.get<std::string>("replacement");

    AppState& state = context.state();
    // The window must own the session before anything reaches the server.
    const std::shared_ptr<SftpClient> client = window_sftp_client(state, context.window_label(), session_id);
    const std::string canonical_root = canonicalize_remote_path(*client, root);
    const WorkspaceReplaceResult result = replace_remote_files(*client, canonical_root, files, replacement);

    if (result.files_changed > 0) {
      // Snapshots of the profile's file index may list what was just
      // rewritten; a session opened without a profile has none to drop.
      const std::optional<std::string> profile_id = get_session_profile_id(*state.ssh_sessions, session_id);
      if (profile_id && !profile_id->empty()) invalidate_remote_index_for_session(state, session_id);
    }
    return json::encode(result);
  });
}

}  // namespace qv
