#include "commands/sftp_transfer/sftp_transfer_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "commands/session/session_state.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "remote_files/remote_index.h"
#include "sftp_transfer/transfers.h"
#include "shell/app.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"

namespace qv {
namespace {

std::shared_ptr<SftpClient> client_for(CommandContext& context, const std::string& session_id) {
  return window_sftp_client(require_ssh_sessions(context.state()), session_id, context.window_label());
}

TransferOwner owner_of(CommandContext& context, const std::string& session_id) {
  return TransferOwner{context.state().get<TransferRegistry>(), context.app().event_sink(), context.window_label(),
                       session_id};
}

bool is_local_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void register_sftp_transfer_commands(CommandTable& table) {
  // Before the sessions: closing them under a transfer would fail it instead.
  table.add_window_release(WindowReleaseStage::BeforeSessions, release_window_transfers);
  table.add("sftp_upload_path", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto session_id = args.get<std::string>("sessionId");
    const auto local_path = args.get<std::string>("localPath");
    const auto remote_dir = args.get<std::string>("remoteDir");
    const auto target_name = args.get<std::optional<std::string>>("targetName");
    const auto client = client_for(context, session_id);
    const TransferRegistry::Work work(*context.state().get<TransferRegistry>());
    const SftpUploadSummary summary =
        upload_local_path(owner_of(context, session_id), client, local_path, remote_dir, target_name);
    AppState& state = context.state();
    invalidate_remote_index_for_session(*state.get<RemoteIndexStore>(), require_ssh_sessions(state), session_id);
    return json::encode(summary);
  });

  table.add("sftp_download_file", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto session_id = args.get<std::string>("sessionId");
              const auto remote_path = args.get<std::string>("remotePath");
              const auto local_path = args.get<std::string>("localPath");
              const auto client = client_for(context, session_id);
              const TransferRegistry::Work work(*context.state().get<TransferRegistry>());
              download_file_with_transfer(owner_of(context, session_id), client, remote_path, local_path);
              return nullptr;
            });

  table.add("sftp_download_file_with_path", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto session_id = args.get<std::string>("sessionId");
              const auto remote_root = args.get<std::string>("remoteRoot");
              const auto remote_path = args.get<std::string>("remotePath");
              const auto local_dir = args.get<std::string>("localDir");
              SshSessionRegistry& registry = require_ssh_sessions(context.state());
              require_window_session(registry, session_id, context.window_label());
              if (!is_local_folder(local_dir)) throw validation_error("A pasta local de destino não existe.");
              const std::filesystem::path mapped = map_remote_path_to_local(remote_root, remote_path, local_dir);
              if (!mapped.has_parent_path()) throw validation_error("O caminho local de destino é inválido.");
              std::error_code error;
              std::filesystem::create_directories(mapped.parent_path(), error);
              if (error) throw app_error_from_io(error);
              const auto client = session_sftp_client(registry, session_id);
              const std::string target = mapped.string();
              const TransferRegistry::Work work(*context.state().get<TransferRegistry>());
              download_file_with_transfer(owner_of(context, session_id), client, remote_path, target);
              return target;
            });

  table.add("sftp_download_path", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto session_id = args.get<std::string>("sessionId");
              const auto remote_path = args.get<std::string>("remotePath");
              const auto local_dir = args.get<std::string>("localDir");
              const auto client = client_for(context, session_id);
              const TransferRegistry::Work work(*context.state().get<TransferRegistry>());
              return json::encode(download_path(owner_of(context, session_id), client, remote_path, local_dir));
            });

  table.add("sftp_cancel_transfer", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto transfer_id = args.get<std::string>("transferId");
              return context.state().get<TransferRegistry>()->cancel(transfer_id, context.window_label());
            });
}

void release_window_transfers(App& app, const std::string& window_label) {
  if (!app.state || !app.state->get<TransferRegistry>()) return;
  app.state->get<TransferRegistry>()->cancel_window(window_label);
}

}  // namespace qv
