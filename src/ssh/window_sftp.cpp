#include "ssh/window_sftp.h"

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "profiles/profile_store.h"
#include "ssh/session_registry.h"

namespace qv {

std::shared_ptr<SftpClient> ensure_ssh_profile_for_agent(const std::shared_ptr<ProfileStore>& profiles,
                                                         const std::shared_ptr<SshSessionRegistry>& sessions,
                                                         const std::string& window, const std::string& profile_id) {
  if (!profiles) throw internal_error("perfis indisponíveis para o Codex");
  if (!sessions) throw internal_error("sessões SSH indisponíveis para o Codex");
  const Profile profile = profiles->get_profile(profile_id);
  if (profile.kind != ProfileKind::Ssh) throw validation_error("Este perfil não é uma conexão SSH.");
  const auto session = find_window_profile_session(*sessions, window, profile_id);
  if (!session) {
    throw validation_error("Conecte este perfil SSH no Quorvalent e confirme o fingerprint antes de usar a IA.");
  }
  return session_sftp_client(*sessions, *session);
}

}  // namespace qv
