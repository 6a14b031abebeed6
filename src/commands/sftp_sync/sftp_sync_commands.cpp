#include "commands/sftp_sync/sftp_sync_commands.h"

#include "commands/session/session_state.h"
#include "json/decode.h"
#include "json/json.h"
#include "remote_files/remote_index.h"
#include "sftp_sync/sync_apply.h"
#include "sftp_transfer/transfers.h"
#include "shell/app.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"

namespace qv {

void register_sftp_sync_commands(CommandTable& table) {
  table.add("sftp_sync_preview", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto session_id = args.get<std::string>("sessionId");
              const auto local_root = args.get<std::string>("localRoot");
              const auto remote_root = args.get<std::string>("remoteRoot");
              const auto direction = args.get<SyncDirection>("direction");
              return json::encode(preview_sftp_sync(require_ssh_sessions(context.state()), context.window_label(),
                                                    session_id, local_root, remote_root, direction));
            });

  table.add("sftp_sync_apply", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto session_id = args.get<std::string>("sessionId");
    const auto local_root = args.get<std::string>("localRoot");
    const auto remote_root = args.get<std::string>("remoteRoot");
    const auto direction = args.get<SyncDirection>("direction");
    const auto expected_plan_hash = args.get<std::string>("expectedPlanHash");
    AppState& state = context.state();
    SshSessionRegistry& sessions = require_ssh_sessions(state);
    const TransferOwner owner{state.get<TransferRegistry>(), context.app().event_sink(), context.window_label(),
                              session_id};
    SyncTransfers transfers;
    transfers.upload = [&](const std::shared_ptr<SftpClient>& client, const std::string& local_file,
                           const std::string& remote_folder, const std::string& file_name) {
      upload_local_path(owner, client, local_file, remote_folder, file_name);
    };
    transfers.download = [&](const std::shared_ptr<SftpClient>& client, const std::string& remote_file,
                             const std::string& local_target) {
      download_file_with_transfer(owner, client, remote_file, local_target);
    };
    const SftpSyncResult result = apply_sftp_sync(sessions, owner.window_label, session_id, local_root, remote_root,
                                                  direction, expected_plan_hash, transfers);
    invalidate_remote_index_for_session(*state.get<RemoteIndexStore>(), sessions, session_id);
    return json::encode(result);
  });
}

}  // namespace qv
