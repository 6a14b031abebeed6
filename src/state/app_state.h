// AppState: the one object through which commands reach the stores and
// managers. Its shared handles are built once at start-up in a fixed order by
// load_app_state; each area fills its own handle. Every piece of state that
// lives as long as the application is one of these handles, so that two
// applications in one process never share any.
#pragma once

#include <filesystem>
#include <memory>

#include "json/json_fwd.h"

namespace qv {

class CredentialStore;
class ProfileStore;
class FolderStore;
class SavedCommandStore;
class SshSessionRegistry;
class ForwardRegistry;
class LocalRegistry;
class DatabaseManager;
class FifoRwLock;
class ConflictExceptionStore;
class CodexManager;
class ApiClientStore;
class ApiHttpState;
class ColorProfileStore;
class WorkspaceTrustStore;
class KeybindingStore;
class DevProcessRegistry;
class RemoteIndexStore;
class LspManager;
class TaskRunRegistry;
class TestOperationRegistry;
class DebugManager;
class KeyedLocks;
class TransferRegistry;
class WorkspaceSearchRegistry;
class RemoteEngineCache;
class GitRootCache;
class GitSnapshotGenerations;
class PerformanceRecorder;
class PendingBackupImports;
class BackupKeyArea;
class CpuSampleStore;
struct BugReportEndpoint;
struct S3TestEndpoint;

struct AppState {
  // The timings of measured steps, read by the performance commands; given
  // to the registries and managers whose work records into it.
  std::shared_ptr<PerformanceRecorder> performance;
  std::shared_ptr<ProfileStore> profiles;
  std::shared_ptr<FolderStore> folders;
  std::shared_ptr<SavedCommandStore> saved_commands;
  // Also holds the known-hosts store and the pending host-key confirmations.
  std::shared_ptr<SshSessionRegistry> ssh_sessions;
  std::shared_ptr<ForwardRegistry> forwards;
  // Local terminals and the local roots authorised in this run.
  std::shared_ptr<LocalRegistry> local;
  std::shared_ptr<DatabaseManager> database;
  // Held for writing by every mutating git command, so that git mutations run
  // one at a time in the whole application; guards no data.
  std::shared_ptr<FifoRwLock> git_mutation_lock;
  std::shared_ptr<ConflictExceptionStore> conflict_exceptions;
  std::shared_ptr<CodexManager> codex;
  std::shared_ptr<ApiClientStore> api_store;
  // The API client's HTTP clients and running request executions.
  std::shared_ptr<ApiHttpState> api_runtime;
  std::shared_ptr<ColorProfileStore> color_profiles;
  std::shared_ptr<WorkspaceTrustStore> workspace_trust;
  std::shared_ptr<KeybindingStore> keybindings;
  std::shared_ptr<DevProcessRegistry> processes;
  std::shared_ptr<RemoteIndexStore> remote_index;
  // Language servers per workspace, their diagnostics and the PHP lint cache.
  std::shared_ptr<LspManager> language_servers;
  // Task runs of every workspace, with their output.
  std::shared_ptr<TaskRunRegistry> tasks;
  // Test adapters, items and operations of every workspace.
  std::shared_ptr<TestOperationRegistry> tests;
  // Debug sessions, launch configurations and breakpoints per workspace.
  std::shared_ptr<DebugManager> debug_sessions;
  // Saves of one remote path text, whatever the session, queue here.
  std::shared_ptr<KeyedLocks> remote_saves;
  // The SFTP transfers running now, by id.
  std::shared_ptr<TransferRegistry> transfers;
  // The find-in-files searches running now, local and remote, by request id.
  std::shared_ptr<WorkspaceSearchRegistry> searches;
  // The search engine chosen for each remote place lately.
  std::shared_ptr<RemoteEngineCache> remote_engines;
  // The repository roots detected lately for SSH folders.
  std::shared_ptr<GitRootCache> git_roots;
  // Numbers the git status and HEAD snapshots.
  std::shared_ptr<GitSnapshotGenerations> git_generations;
  // Where S3 requests go instead of AWS: set only by tests and the headless
  // tool, for a local S3-compatible server; null in the application.
  std::shared_ptr<const S3TestEndpoint> s3_test_endpoint;
  // The secrets of encrypted backups read and not yet applied, by token.
  std::shared_ptr<PendingBackupImports> backup_imports;
  // The backup key derivation's memory, kept between derivations.
  std::shared_ptr<BackupKeyArea> backup_key_area;
  // The previous resource measurement, against which the next one's
  // processor share is computed.
  std::shared_ptr<CpuSampleStore> cpu_samples;
  // Where bug reports go instead of the built-in form service: set only by
  // tests and the headless tool, for a local stub; null in the application.
  std::shared_ptr<const BugReportEndpoint> bug_report_test_endpoint;
};

// Loads every store and creates every manager from the data folder, in
// dependency order, keeping secrets in `credentials` (null: a new, empty
// in-memory store, so that each application built in a test process has
// secrets of its own). The first failure is thrown as AppError after
// everything built so far has been released; no AppState exists then.
AppState load_app_state(const std::filesystem::path& data_dir,
                        std::shared_ptr<CredentialStore> credentials = nullptr);

// A handle, or the internal error naming it when the state has none.
SshSessionRegistry& require_ssh_sessions(AppState& state);
WorkspaceTrustStore& require_trust_store(AppState& state);

}  // namespace qv
