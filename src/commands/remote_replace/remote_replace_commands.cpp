#include "commands/remote_replace/remote_replace_commands.h"

#include <optional>
#include <string>
#include <vector>

#include "commands/session/session_state.h"
#include "json/decode.h"
#include "json/json.h"
#include "remote_files/remote_index.h"
#include "remote_replace/remote_replace.h"
#include "sftp/save.h"
#include "shell/app.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"
#include "workspace_search/records.h"

namespace qv {

void register_remote_replace_commands(CommandTable& table) {
  table.add("workspace_replace_remote", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto session_id = args.get<std::string>("sessionId");
              const auto root = args.get<std::string>("root");
              const auto files = args.get<std::vector<WorkspaceReplaceFile>>("files");
              const auto replacement = args.get<std::string>("replacement");

              AppState& state = context.state();
              SshSessionRegistry& sessions = require_ssh_sessions(state);
              // The window must own the session before anything reaches the server.
              const std::shared_ptr<SftpClient> client =
                  window_sftp_client(sessions, session_id, context.window_label());
              const std::string canonical_root = canonicalize_remote_path(*client, root);
              const WorkspaceReplaceResult result =
                  replace_remote_files(*client, *state.get<RemoteSaveLocks>(), canonical_root, files, replacement);
              // The profile's file index may list what was just rewritten.
              if (result.files_changed > 0)
                invalidate_remote_index_for_session(*state.get<RemoteIndexStore>(), sessions, session_id);
              return json::encode(result);
            });
}

}  // namespace qv
