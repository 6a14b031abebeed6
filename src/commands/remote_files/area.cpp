#include "codex/connection_hooks.h"
#include "errors/error_mapping.h"
#include "commands/remote_files/remote_files_commands.h"
#include "place/handle.h"
#include "place/place.h"
#include "place/sftp_root_files.h"
#include "place/ssh_root_shell.h"
#include "remote_files/agent_tools.h"
#include "remote_files/listing.h"
#include "remote_files/remote_index.h"
#include "sftp/operations.h"
#include "sftp/reads.h"
#include "sftp/save.h"
#include "shell/agent_tool_sources.h"
#include "shell/area.h"
#include "ssh/session_registry.h"
#include "ssh/window_sftp.h"
#include "storage/store_notices.h"

namespace qv {
namespace {

constexpr std::string_view kRemoteFilesWaits[] = {
    kRemoteListLimit.name,
    kSwappedRetryWindow.name,
    kRootShellProbeWait.name,
    kRootShellRunWait.name,
    kRootShellFileWait.name,
};

void add_remote_agent_tools(const AgentToolSources& sources, AgentToolList& list) {
  const AppState& state = sources.state;
  list.add(300, remote_agent_tools({state.get<ProfileStore>(), state.get<SshSessionRegistry>(),
                                    state.get<RemoteSaveLocks>(), state.get<SshRootShellSpares>()}));
}

// The agent's recorded changes go back over the SFTP channel of the window's
// session, through the same checked save as the editor's.
class SftpAgentFiles final : public CodexRemoteFiles {
 public:
  explicit SftpAgentFiles(std::shared_ptr<SftpClient> client) : client_(std::move(client)) {}

  Text read(const std::string& path) override {
    SftpTextFile file = sftp_read_text_file(*client_, path);
    return {std::move(file.content), std::move(file.content_hash)};
  }
  void remove(const std::string& path) override { sftp_remove_path(*client_, path); }
  void create_exclusive(const std::string& path) override { (void)create_remote_file_exclusive(*client_, path); }
  void save_checked(KeyedLocks& saves, const std::string& path, std::string_view text,
                    std::string_view expected_hash) override {
    (void)save_remote_file_checked(*client_, saves, path, text, true, expected_hash);
  }

 private:
  std::shared_ptr<SftpClient> client_;
};

void add_ssh_conversation_hooks(const AgentToolSources& sources, CodexConnectionHooks& hooks) {
  const AppState& state = sources.state;
  const std::shared_ptr<SshSessionRegistry>& sessions = state.get<SshSessionRegistry>();
  hooks.ssh_session = [sessions](const std::string& window, const std::string& profile_id) {
    if (!sessions) throw internal_error("sessões SSH indisponíveis para o Codex");
    return find_window_profile_session(*sessions, window, profile_id);
  };
  hooks.ssh_folder_lease = [](WorkspaceTrustStore& trust, const std::string& session, const std::string& root) {
    return require_place_trust(trust, Place::ssh_session(session, root));
  };
  hooks.ssh_files = [profiles = state.get<ProfileStore>(), sessions](const std::string& window,
                                                                    const std::string& profile_id) {
    return std::make_shared<SftpAgentFiles>(ensure_ssh_profile_for_agent(profiles, sessions, window, profile_id));
  };
}

void build_remote_index(StateBuild& build) {
  build.state.set<RemoteIndexStore>(load_remote_index_store(build.data_dir, build.state.get<StoreNotices>().get()));
  // The agent tools' shells started ahead live as long as the application.
  build.state.set<SshRootShellSpares>(SshRootShellSpares::create());
}

constexpr StateStep kRemoteFilesStateSteps[] = {
    {190, build_remote_index},
};

}  // namespace

const AreaDescriptor& remote_files_area() {
  static constexpr AreaDescriptor area{
      .name = "remote_files",
      .position = 210,
      .register_commands = register_remote_files_commands,
      .waits = kRemoteFilesWaits,
      .state_steps = kRemoteFilesStateSteps,
      .add_agent_tools = add_remote_agent_tools,
      .add_conversation_hooks = add_ssh_conversation_hooks,
  };
  return area;
}

}  // namespace qv
