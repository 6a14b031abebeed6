#include "commands/sftp_transfer/sftp_transfer_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "errors/error_mapping.h"
#include "json/json.h"
#include "sftp/frame.h"
#include "sftp_transfer/transfers.h"
#include "shell/app.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"

namespace qv {
namespace {

SshSessionRegistry& sessions(CommandContext& context) {
  AppState& state = context.state();
  if (!state.ssh_sessions) throw internal_error("registro de sessões SSH não inicializado");
  return *state.ssh_sessions;
}

bool is_local_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void register_sftp_transfer_commands(CommandTable& table) {
  table.add("sftp_upload_path", [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto session_id = args.get<std::string>("sessionId");
    const auto local_path = args.get<std::string>("localPath");
    const auto remote_dir = args.get<std::string>("remoteDir");
    const auto target_name = args.get<std::optional<std::string>>("targetName");
    const auto client = window_sftp_client(context.state(), context.window_label(), session_id);
    const SftpUploadSummary summary = upload_local_path(context.app(), context.window_label(), session_id, client,
                                                        local_path, remote_dir, target_name);
    invalidate_remote_index_for_session(context.state(), session_id);
    return json::encode(summary);
  });

  table.add("sftp_download_file", [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto session_id = args.get<std::string>("sessionId");
    const auto remote_path = args.get<std::string>("remotePath");
    const auto local_path = args.get<std::string>("localPath");
    const auto client = window_sftp_client(context.state(), context.window_label(), session_id);
    download_file_with_transfer(context.app(), context.window_label(), session_id, client, remote_path, local_path);
    return nullptr;
  });

  table.add("sftp_download_file_with_path", [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto session_id = args.get<std::string>("sessionId");
    const auto remote_root = args.get<std::string>("remoteRoot");
    const auto remote_path = args.get<std::string>("remotePath");
    const auto local_dir = args.get<std::string>("localDir");
    SshSessionRegistry& registry = sessions(context);
    require_window_ssh_session(registry, context.window_label(), session_id);
    if (!is_local_folder(local_dir)) throw validation_error("A pasta local de destino não existe.");
    const std::filesystem::path mapped = map_remote_path_to_local(remote_root, remote_path, local_dir);
    if (!mapped.has_parent_path()) throw validation_error("O caminho local de destino é inválido.");
    std::error_code error;
    std::filesystem::create_directories(mapped.parent_path(), error);
    if (error) throw app_error_from_io(error);
    const auto client = get_ssh_session(registry, session_id);
    const std::string target = mapped.string();
    download_file_with_transfer(context.app(), context.window_label(), session_id, client, remote_path, target);
    return target;
  });

  table.add("sftp_download_path", [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto session_id = args.get<std::string>("sessionId");
    const auto remote_path = args.get<std::string>("remotePath");
    const auto local_dir = args.get<std::string>("localDir");
    const auto client = window_sftp_client(context.state(), context.window_label(), session_id);
    return json::encode(
        download_path(context.app(), context.window_label(), session_id, client, remote_path, local_dir));
  });

  table.add("sftp_cancel_transfer", [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto transfer_id = args.get<std::string>("transferId");
    return cancel_transfer(transfer_id, context.window_label());
  });
}

}  // namespace qv
