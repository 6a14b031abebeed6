#include "commands/sftp/sftp_commands.h"

#include <chrono>

#include "commands/session/session_state.h"
#include "json/decode.h"
#include "json/json.h"
#include "performance/performance.h"
#include "remote_files/remote_index.h"
#include "runtime/deadline.h"
#include "sftp/listing.h"
#include "sftp/operations.h"
#include "sftp/reads.h"
#include "sftp/save.h"
#include "sftp/search.h"
#include "sftp/zip_listing.h"
#include "shell/app.h"
#include "spreadsheet/write/blank_workbook.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"

namespace qv {
namespace {

std::shared_ptr<SftpClient> client_for(CommandContext& context, const std::string& session_id) {
  return window_sftp_client(require_ssh_sessions(context.state()), session_id, context.window_label());
}

// The remote file index may list what the command just changed.
void invalidate_index(CommandContext& context, const std::string& session_id) {
  AppState& state = context.state();
  invalidate_remote_index_for_session(*state.get<RemoteIndexStore>(), require_ssh_sessions(state), session_id);
}

}  // namespace

void register_sftp_commands(CommandTable& table) {
  table.add("sftp_list_dir", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto session_id = args.get<std::string>("sessionId");
    const auto path = args.get<std::string>("path");
    const auto client = client_for(context, session_id);
    return json::encode(sftp_read_dir(*client, path));
  });

  table.add("sftp_read_file", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto session_id = args.get<std::string>("sessionId");
    const auto path = args.get<std::string>("path");
    const auto client = client_for(context, session_id);
    return json::encode(sftp_read_text_file(*client, path));
  });

  table.add("sftp_read_binary_file", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto session_id = args.get<std::string>("sessionId");
              const auto path = args.get<std::string>("path");
              const auto client = client_for(context, session_id);
              return json::encode(sftp_read_binary_file(*client, path));
            });

  table.add("sftp_write_file", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto start = std::chrono::steady_clock::now();
    const auto session_id = args.get<std::string>("sessionId");
    const auto path = args.get<std::string>("path");
    const auto content = args.get<std::string>("content");
    const auto allow_empty = args.get<bool>("allowEmptyOverwrite");
    const auto expected_hash = args.get<std::string>("expectedHash");
    AppState& state = context.state();
    SshSessionRegistry& sessions = require_ssh_sessions(state);
    require_window_session(sessions, session_id, context.window_label());
    state.get<PerformanceRecorder>()->record("save.workspace_validation", elapsed_ms(start), 0, 1, 0);
    const auto client = session_sftp_client(sessions, session_id);
    const SftpWriteResult result =
        save_remote_file_checked(*client, *state.get<RemoteSaveLocks>(), path, content, allow_empty, expected_hash);
    spawn_remote_index_invalidation(state.get<RemoteIndexStore>(), state.get<SshSessionRegistry>(), session_id);
    return json::encode(result);
  });

  table.add("sftp_write_files_transaction", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto session_id = args.get<std::string>("sessionId");
              const auto writes = args.get<std::vector<RemoteTransactionWrite>>("writes");
              const auto client = client_for(context, session_id);
              const auto written = write_remote_files_transaction(*client, writes);
              invalidate_index(context, session_id);
              return json::encode(written);
            });

  table.add("sftp_delete_path", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto session_id = args.get<std::string>("sessionId");
    const auto path = args.get<std::string>("path");
    const auto client = client_for(context, session_id);
    sftp_remove_path(*client, path);
    invalidate_index(context, session_id);
    return nullptr;
  });

  table.add("sftp_create_file", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto session_id = args.get<std::string>("sessionId");
    const auto path = args.get<std::string>("path");
    const auto client = client_for(context, session_id);
    const SftpWriteResult result = sftp_create_file(*client, path, blank_workbook_for);
    invalidate_index(context, session_id);
    return json::encode(result);
  });

  table.add("sftp_create_dir", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto session_id = args.get<std::string>("sessionId");
    const auto path = args.get<std::string>("path");
    const auto client = client_for(context, session_id);
    sftp_create_dir(*client, path);
    invalidate_index(context, session_id);
    return nullptr;
  });

  table.add("sftp_set_permissions", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto session_id = args.get<std::string>("sessionId");
              const auto path = args.get<std::string>("path");
              const auto mode = args.get<std::uint32_t>("mode");
              const auto client = client_for(context, session_id);
              sftp_set_permissions(*client, path, mode);
              return nullptr;
            });

  table.add("sftp_copy_path", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto session_id = args.get<std::string>("sessionId");
    const auto source_path = args.get<std::string>("sourcePath");
    const auto dest_dir = args.get<std::string>("destDir");
    const auto client = client_for(context, session_id);
    sftp_copy_path(*client, source_path, dest_dir);
    invalidate_index(context, session_id);
    return nullptr;
  });

  table.add("sftp_rename_path", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto session_id = args.get<std::string>("sessionId");
    const auto path = args.get<std::string>("path");
    const auto new_name = args.get<std::string>("newName");
    const auto client = client_for(context, session_id);
    const std::string target = sftp_rename_path(*client, path, new_name);
    invalidate_index(context, session_id);
    return Json(target);
  });

  table.add("sftp_search", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto session_id = args.get<std::string>("sessionId");
    const auto root = args.get<std::string>("root");
    const auto query = args.get<std::string>("query");
    const auto contents = args.get<bool>("contents");
    const auto client = client_for(context, session_id);
    return json::encode(sftp_search(*client, root, query, contents));
  });

  table.add("sftp_list_archive", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto session_id = args.get<std::string>("sessionId");
              const auto path = args.get<std::string>("path");
              const auto client = client_for(context, session_id);
              return json::encode(sftp_list_archive(*client, path));
            });
}

}  // namespace qv
