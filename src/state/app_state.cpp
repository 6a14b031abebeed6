#include "state/app_state.h"

#include "apiclient/http/http_state.h"
#include "apiclient/store.h"
#include "backup/crypto.h"
#include "backup/import.h"
#include "codex/codex_manager.h"
#include "color_profiles/store.h"
#include "credentials/credential_store.h"
#include "database/manager.h"
#include "debug_adapter/manager.h"
#include "errors/error_mapping.h"
#include "folders/folder_store.h"
#include "forwards/forward_registry.h"
#include "git/conflict_exceptions.h"
#include "git/detection.h"
#include "keybindings/store.h"
#include "local/local_registry.h"
#include "lsp/manager.h"
#include "performance/performance.h"
#include "process_supervisor/registry.h"
#include "profiles/profile_store.h"
#include "remote_files/remote_index.h"
#include "remote_search/remote_engine.h"
#include "report/resources.h"
#include "runtime/keyed_locks.h"
#include "runtime/sync.h"
#include "saved_commands/saved_command_store.h"
#include "sftp_transfer/transfers.h"
#include "ssh/known_hosts.h"
#include "ssh/session_registry.h"
#include "task_runner/task_runs.h"
#include "terminals/local_terminal.h"
#include "test_runner/test_operations.h"
#include "workspace_search/registry.h"
#include "workspace_trust/store.h"

namespace qv {

AppState load_app_state(const std::filesystem::path& data_dir, std::shared_ptr<CredentialStore> credentials) {
  if (!credentials) credentials = std::make_shared<InMemoryCredentialStore>();
  // Locals are released in reverse order when a later step throws.
  auto performance = std::make_shared<PerformanceRecorder>();
  auto profiles = load_profiles(data_dir, std::move(credentials));
  auto folders = load_folders_store(data_dir);
  auto saved_commands = load_saved_commands_store(data_dir);
  auto known_hosts = load_known_hosts_store(data_dir);
  auto ssh_sessions = create_ssh_session_registry(std::move(known_hosts), performance);
  auto forwards = create_forward_registry(ssh_sessions);
  auto database = create_database_manager(performance);
  // A database profile that changes or goes takes its connections with it,
  // in every window.
  profiles->set_connection_release([weak = std::weak_ptr<DatabaseManager>(database)](const std::string& profile_id) {
    if (const auto manager = weak.lock()) disconnect_database_on_profile_change(*manager, profile_id);
  });
  auto local = create_local_registry();
  local->terminals = std::make_shared<LocalTerminalRegistry>();
  auto git_mutation_lock = std::make_shared<FifoRwLock>();
  auto conflict_exceptions = load_conflict_exceptions(data_dir);
  auto color_profiles = load_color_profiles_store(data_dir);
  auto workspace_trust = load_workspace_trust_store(data_dir);
  auto keybindings = load_keybindings(data_dir);
  auto processes = create_dev_process_registry(ssh_sessions);
  auto language_servers = create_lsp_manager(processes);
  auto debug_sessions = create_debug_manager(processes, workspace_trust, ssh_sessions);
  auto tasks = create_task_run_registry(processes, workspace_trust, ssh_sessions);
  auto tests = create_test_operation_registry(processes, tasks);
  auto remote_index = load_remote_index_store(data_dir);
  auto remote_saves = std::make_shared<KeyedLocks>();
  auto transfers = std::make_shared<TransferRegistry>();
  auto searches = std::make_shared<WorkspaceSearchRegistry>();
  auto remote_engines = std::make_shared<RemoteEngineCache>();
  auto git_roots = std::make_shared<GitRootCache>();
  auto git_generations = std::make_shared<GitSnapshotGenerations>();
  // Its secrets live beside the profiles' in the one credential store.
  auto api_store = load_api_client_store(data_dir, profiles->credentials_handle());
  auto api_runtime = std::make_shared<ApiHttpState>();
  CodexManager::Handles codex_handles{profiles, ssh_sessions, database, local, api_store, api_runtime, workspace_trust};
  codex_handles.remote_saves = remote_saves;
  auto codex = create_codex_manager(data_dir, std::move(codex_handles));

  AppState state;
  state.performance = std::move(performance);
  state.profiles = std::move(profiles);
  state.folders = std::move(folders);
  state.saved_commands = std::move(saved_commands);
  state.ssh_sessions = std::move(ssh_sessions);
  state.forwards = std::move(forwards);
  state.local = std::move(local);
  state.database = std::move(database);
  state.git_mutation_lock = std::move(git_mutation_lock);
  state.conflict_exceptions = std::move(conflict_exceptions);
  state.color_profiles = std::move(color_profiles);
  state.workspace_trust = std::move(workspace_trust);
  if (state.workspace_trust) state.workspace_trust->set_ssh_identity_resolver(state.ssh_sessions->identity_resolver());
  state.keybindings = std::move(keybindings);
  state.processes = std::move(processes);
  state.language_servers = std::move(language_servers);
  state.debug_sessions = std::move(debug_sessions);
  state.tasks = std::move(tasks);
  state.tests = std::move(tests);
  state.remote_index = std::move(remote_index);
  state.remote_saves = std::move(remote_saves);
  state.transfers = std::move(transfers);
  state.searches = std::move(searches);
  state.remote_engines = std::move(remote_engines);
  state.git_roots = std::move(git_roots);
  state.git_generations = std::move(git_generations);
  state.api_store = std::move(api_store);
  state.api_runtime = std::move(api_runtime);
  state.backup_imports = std::make_shared<PendingBackupImports>();
  state.backup_key_area = std::make_shared<BackupKeyArea>();
  state.cpu_samples = std::make_shared<CpuSampleStore>();
  state.codex = std::move(codex);
  return state;
}

SshSessionRegistry& require_ssh_sessions(AppState& state) {
  if (!state.ssh_sessions) throw internal_error("registro de sessões SSH não inicializado");
  return *state.ssh_sessions;
}

WorkspaceTrustStore& require_trust_store(AppState& state) {
  if (!state.workspace_trust) throw internal_error("workspace trust não inicializado");
  return *state.workspace_trust;
}

}  // namespace qv
