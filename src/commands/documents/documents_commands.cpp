#include "commands/documents/documents_commands.h"

#include <optional>
#include <string>

#include "commands/documents/document_export.h"
#include "commands/documents/local_image.h"
#include "commands/session/session_state.h"
#include "json/decode.h"
#include "json/json.h"
#include "remote_files/remote_index.h"
#include "sftp/save.h"
#include "shell/app.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"

namespace qv {

void register_documents_commands(CommandTable& table) {
  table.add("documents_export_local", CommandMode::Async,
            [](CommandContext&, const json::CommandArgs& args) -> Json {
              const auto path = args.get<std::string>("path");
              // Up to 128 MiB of text, taken from the call and decoded over
              // itself.
              std::string content = args.take_text("contentBase64");
              const auto expected_hash = args.get<std::optional<std::string>>("expectedHash");
              return json::encode(documents::export_docx_local(path, std::move(content), expected_hash));
            });

  table.add("documents_export_sftp", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto session_id = args.get<std::string>("sessionId");
              const auto path = args.get<std::string>("path");
              std::string content = args.take_text("contentBase64");
              const auto expected_hash = args.get<std::optional<std::string>>("expectedHash");
              AppState& state = context.state();
              SshSessionRegistry& sessions = require_ssh_sessions(state);
              require_window_session(sessions, session_id, context.window_label());
              const auto client = session_sftp_client(sessions, session_id);
              const documents::DocumentExportResult result = documents::export_docx_remote(
                  *client, *state.get<RemoteSaveLocks>(), path, std::move(content), expected_hash);
              // The file is written; a failed save of the index is still this
              // command's failure.
              if (const auto profile_id = get_session_profile_id(sessions, session_id)) {
                invalidate_remote_index(*state.get<RemoteIndexStore>(), *profile_id);
              }
              return json::encode(result);
            });

  table.add("documents_read_local_image", CommandMode::Async,
            [](CommandContext&, const json::CommandArgs& args) -> Json {
              const auto path = args.get<std::string>("path");
              // The picture's base64 text moves into the answer.
              return json::encode(documents::read_local_image(path));
            });
}

}  // namespace qv
