#include <optional>
#include <string>

#include "errors/error_mapping.h"
#include "place/handle.h"
#include "workspace_trust/identity.h"
#include "workspace_trust/ssh_identity.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

// The connected session a profile-named place runs on. The profile text may
// carry the owner window before its last NUL; what the session must have
// recorded is everything after the first NUL.
std::string profile_session(WorkspaceTrustStore& store, const std::string& text) {
  std::optional<std::string> owner;
  std::string profile = text;
  if (const std::size_t last = text.rfind('\0'); last != std::string::npos) {
    owner = text.substr(0, last);
    profile = text.substr(last + 1);
  }
  const std::size_t first = text.find('\0');
  const std::string expected = first == std::string::npos ? text : text.substr(first + 1);

  const std::shared_ptr<SshIdentityResolver> sessions = store.ssh_identity_resolver();
  const std::optional<std::string> session_id =
      sessions ? sessions->find_git_target_session(profile, owner) : std::nullopt;
  if (!session_id) throw not_found_error("sessão SSH");
  const std::optional<std::string> recorded = sessions->session_profile_id(*session_id);
  if (!recorded) throw not_found_error("sessão SSH");
  if (*recorded != expected) throw validation_error("O alvo Git não corresponde à sessão SSH ativa.");
  return *session_id;
}

}  // namespace

Place resolve_place_session(WorkspaceTrustStore& store, const Place& place) {
  const Place::Ssh* ssh = place.as_ssh();
  if (!ssh || ssh->via == Place::Via::Session) return place;
  return Place::ssh_session(profile_session(store, ssh->connection), ssh->path);
}

WorkspaceIdentity resolve_place_identity(WorkspaceTrustStore& store, const Place& place) {
  if (const Place::Local* local = place.as_local()) return resolve_local_workspace_identity(local->root);
  const Place resolved = resolve_place_session(store, place);
  const Place::Ssh& ssh = *resolved.as_ssh();
  return resolve_ssh_workspace_identity(store, ssh.connection, ssh.path);
}

WorkspaceTrustLease require_place_trust(WorkspaceTrustStore& store, const Place& place) {
  return acquire_workspace_lease(store, resolve_place_identity(store, place));
}

}  // namespace qv
