#include "commands/spreadsheet/spreadsheet_commands.h"

#include <memory>
#include <string>

#include "commands/session/session_state.h"
#include "json/decode.h"
#include "json/json.h"
#include "local/local_registry.h"
#include "remote_files/remote_index.h"
#include "sftp/save.h"
#include "shell/app.h"
#include "spreadsheet_files/file_reads.h"
#include "spreadsheet_files/file_writes.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"

namespace qv {
namespace {

std::shared_ptr<SftpClient> client_for(CommandContext& context, const std::string& session_id) {
  return window_sftp_client(require_ssh_sessions(context.state()), session_id, context.window_label());
}

}  // namespace

void register_spreadsheet_commands(CommandTable& table) {
  table.add("local_read_spreadsheet", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              auto root = args.get<std::string>("root");
              auto path = args.get<std::string>("path");
              // The job keeps its own handle, so the registry outlives any state change.
              auto roots = ctx.state().get<LocalRegistry>()->roots;
              return json::encode(read_local_spreadsheet(*roots, root, path));
            });

  table.add(
      "local_write_spreadsheet", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
        auto root = args.get<std::string>("root");
        auto path = args.get<std::string>("path");
        auto expected_hash = args.get<std::string>("expectedHash");
        auto patches = args.get<SpreadsheetPatches>("patches");
        const auto local = ctx.state().get<LocalRegistry>();
        return json::encode(write_local_spreadsheet(*local->roots, *local->saves, root, path, expected_hash, patches));
      });

  table.add("sftp_read_spreadsheet", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto session_id = args.get<std::string>("sessionId");
              const auto path = args.get<std::string>("path");
              const auto client = client_for(context, session_id);
              return json::encode(read_remote_spreadsheet(*client, path));
            });

  table.add("sftp_write_spreadsheet", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto session_id = args.get<std::string>("sessionId");
              const auto path = args.get<std::string>("path");
              const auto expected_hash = args.get<std::string>("expectedHash");
              const auto patches = args.get<SpreadsheetPatches>("patches");
              const auto client = client_for(context, session_id);
              AppState& state = context.state();
              const SpreadsheetWriteResult result =
                  write_remote_spreadsheet(*client, *state.get<RemoteSaveLocks>(), path, expected_hash, patches);
              // The remote file index may list the file just changed.
              invalidate_remote_index_for_session(*state.get<RemoteIndexStore>(), require_ssh_sessions(state), session_id);
              return json::encode(result);
            });
}

}  // namespace qv
