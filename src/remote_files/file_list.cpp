#include "remote_files/file_list.h"

#include <optional>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "logging/log.h"
#include "place/handle.h"
#include "remote_files/listing.h"
#include "remote_files/remote_index.h"
#include "remote_search/remote_engine.h"
#include "remote_search/remote_exec.h"
#include "ssh/session_registry.h"
#include "workspace_trust/identity.h"
#include "workspace_trust/lease.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

std::optional<WorkspaceTrustLease> try_lease(WorkspaceTrustStore& trust, const WorkspaceIdentity& identity) {
  try {
    return acquire_workspace_lease(trust, identity);
  } catch (const AppError&) {
    // Restricted or not yet trusted: the folder is still listed, over SFTP only.
    return std::nullopt;
  }
}

RemoteSearchEngine choose_engine(SshSessionRegistry& registry, RemoteEngineCache& engines, const std::string& scope_key,
                                 const std::string& session_id, const std::string& folder,
                                 const CancellationToken& cancel) {
  if (std::optional<RemoteSearchEngine> cached = cached_remote_engine(engines, scope_key, session_id, folder)) {
    return *cached;
  }
  RemoteSearchEngine engine = RemoteSearchEngine::Sftp;
  try {
    const SshExecOutput probe = run_remote_search_command(
        registry, RemoteExecRequest{scope_key, build_remote_engine_probe_line(folder), kRemoteEngineProbeLimit.get(),
                                    cancel, {}});
    engine = remote_engine_from_probe_output(probe.stdout_text);
  } catch (const AppError& error) {
    if (error.kind == AppErrorKind::Canceled) throw;
    // Any other probe failure (time limit, no session, SSH trouble) walks
    // over SFTP, and that choice is remembered like a real answer.
  }
  remember_remote_engine(engines, scope_key, session_id, folder, engine);
  return engine;
}

}  // namespace

std::vector<WorkspaceFileEntry> list_remote_workspace(const RemoteListingStores& stores,
                                                      const std::string& window_label, const std::string& session_id,
                                                      const std::string& root, const WorkspaceSearchOptions& options) {
  SshSessionRegistry& registry = stores.sessions;
  require_window_session(registry, session_id, window_label);

  const WorkspaceIdentity identity =
      resolve_place_identity(stores.trust, Place::ssh_session(session_id, root));
  const std::string& folder = identity.canonical_path;
  const std::optional<WorkspaceTrustLease> lease = try_lease(stores.trust, identity);

  const std::optional<std::string> profile_id = get_session_profile_id(registry, session_id);
  if (!profile_id) throw new_app_error(AppErrorKind::NotFound, "\"sessao SSH\" não foi encontrado.");
  std::string scope_key = window_label;
  scope_key.push_back('\0');
  scope_key += *profile_id;

  if (std::optional<RemoteFileListing> cached = lookup_remote_index(stores.index, *profile_id, folder, options)) {
    return std::move(cached->files);
  }

  RemoteFileListing listing;
  if (!lease) {
    listing = walk_remote_workspace_sftp(session_sftp_client(registry, session_id), folder, options);
  } else {
    const CancellationToken& revoked = lease->token;
    const RemoteSearchEngine engine = choose_engine(registry, stores.engines, scope_key, session_id, folder, revoked);
    check_workspace_trust(stores.trust, *lease);
    std::optional<AppError> failure;
    try {
      listing = engine == RemoteSearchEngine::Sftp
                    ? walk_remote_workspace_sftp(registry, session_id, folder, options, revoked)
                    : list_remote_workspace_files(registry, scope_key, folder, options, engine, revoked);
    } catch (const AppError& error) {
      failure = error;
    }
    // Revoked trust stops the listing and decides the answer, whatever the
    // listing itself ended with.
    if (revoked.is_cancelled()) throw workspace_untrusted_error();
    check_workspace_trust(stores.trust, *lease);
    if (failure) throw *failure;
  }

  if (!listing.complete) {
    log::warn(log::kRemoteFiles, "listagem remota incompleta", {{"root", folder}, {"files", listing.files.size()}});
  }
  store_remote_index(stores.index, *profile_id, folder, options, listing);
  return std::move(listing.files);
}

}  // namespace qv
