#include "state/app_state.h"

#include "color_profiles/store.h"
#include "credentials/credential_store.h"
#include "folders/folder_store.h"
#include "forwards/forward_registry.h"
#include "keybindings/store.h"
#include "local/local_registry.h"
#include "process_supervisor/registry.h"
#include "profiles/profile_store.h"
#include "remote_files/remote_index.h"
#include "runtime/sync.h"
#include "saved_commands/saved_command_store.h"
#include "ssh/known_hosts.h"
#include "ssh/session_registry.h"
#include "terminals/local_terminal.h"
#include "workspace_trust/store.h"

namespace qv {

AppState load_app_state(const std::filesystem::path& data_dir) {
  // Locals are released in reverse order when a later step throws.
  auto profiles = load_profiles(data_dir, open_credential_store());
  auto folders = load_folders_store(data_dir);
  auto saved_commands = load_saved_commands_store(data_dir);
  auto known_hosts = load_known_hosts_store(data_dir);
  auto ssh_sessions = create_ssh_session_registry(std::move(known_hosts));
  auto forwards = create_forward_registry(ssh_sessions);
  auto local = create_local_registry();
  local->terminals = std::make_shared<LocalTerminalRegistry>();
  auto git_mutation_lock = std::make_shared<FifoRwLock>();
  auto color_profiles = load_color_profiles_store(data_dir);
  auto workspace_trust = load_workspace_trust_store(data_dir);
  auto keybindings = load_keybindings(data_dir);
  auto processes = create_dev_process_registry(ssh_sessions);
  auto remote_index = load_remote_index_store(data_dir);
  install_remote_index_invalidator();

  AppState state;
  state.profiles = std::move(profiles);
  state.folders = std::move(folders);
  state.saved_commands = std::move(saved_commands);
  state.ssh_sessions = std::move(ssh_sessions);
  state.forwards = std::move(forwards);
  state.local = std::move(local);
  state.git_mutation_lock = std::move(git_mutation_lock);
  state.color_profiles = std::move(color_profiles);
  state.workspace_trust = std::move(workspace_trust);
  if (state.workspace_trust) state.workspace_trust->set_ssh_identity_resolver(state.ssh_sessions->identity_resolver());
  state.keybindings = std::move(keybindings);
  state.processes = std::move(processes);
  state.remote_index = std::move(remote_index);
  if (state.workspace_trust) {
    state.workspace_trust->revocation_owners().set_local_terminals(state.local->terminals);
    state.workspace_trust->revocation_owners().set_dev_processes(state.processes);
    state.workspace_trust->revocation_owners().set_terminal_channels(state.ssh_sessions);
  }
  return state;
}

}  // namespace qv
