#include <optional>
#include <string>

#include "errors/error_mapping.h"
#include "place/handle.h"
#include "workspace_trust/identity.h"
#include "workspace_trust/ssh_identity.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

// The connected session a profile-named place runs on: one of its window's
// sessions (any window's when the place names none) that recorded the profile.
std::string profile_session(WorkspaceTrustStore& store, const WindowProfileKey& key) {
  const std::optional<std::string> owner = key.any_window() ? std::nullopt : std::optional<std::string>(key.window);
  const std::shared_ptr<SshIdentityResolver> sessions = store.ssh_identity_resolver();
  const std::optional<std::string> session_id =
      sessions ? sessions->find_git_target_session(key.profile_id, owner) : std::nullopt;
  if (!session_id) throw not_found_error("sessão SSH");
  const std::optional<std::string> recorded = sessions->session_profile_id(*session_id);
  if (!recorded) throw not_found_error("sessão SSH");
  if (*recorded != key.profile_id) throw validation_error("O alvo Git não corresponde à sessão SSH ativa.");
  return *session_id;
}

}  // namespace

Place resolve_place_session(WorkspaceTrustStore& store, const Place& place) {
  const Place::Ssh* ssh = place.as_ssh();
  if (!ssh || ssh->via == Place::Via::Session) return place;
  return Place::ssh_session(profile_session(store, ssh->profile_key()), ssh->path);
}

WorkspaceIdentity resolve_place_identity(WorkspaceTrustStore& store, const Place& place) {
  if (const Place::Local* local = place.as_local()) return resolve_local_workspace_identity(local->root);
  const Place resolved = resolve_place_session(store, place);
  const Place::Ssh& ssh = *resolved.as_ssh();
  return resolve_ssh_workspace_identity(store, ssh.connection, ssh.path);
}

WorkspaceTrustLease require_place_trust(WorkspaceTrustStore& store, const Place& place,
                                        std::optional<std::string>* session) {
  if (session) session->reset();
  const Place resolved = resolve_place_session(store, place);
  WorkspaceTrustLease lease = acquire_workspace_lease(store, resolve_place_identity(store, resolved));
  if (session) {
    if (const Place::Ssh* ssh = resolved.as_ssh()) *session = ssh->connection;
  }
  return lease;
}

}  // namespace qv
