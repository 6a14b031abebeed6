// What resolving an SSH workspace (and the SSH form of a git target) needs
// from the SSH session registry. The SSH area implements SshIdentityResolver
// and registers it on the trust store (WorkspaceTrustStore::
// set_ssh_identity_resolver) once the registry exists; until then every SSH
// descriptor resolves as if no session existed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace qv {

// The facts a session recorded when it was opened; later edits of the profile
// do not change them. The host key texts are hashed into workspace ids, so
// their form must stay stable between releases: the key's SSH algorithm name
// ("ssh-ed25519") and the OpenSSH fingerprint ("SHA256:" + unpadded base64).
struct SshSessionFacts {
  std::string profile_id;
  std::string user;
  std::string host;
  std::uint16_t port = 22;
  std::string host_key_type;
  std::string host_fingerprint;
};

// SFTP status codes the identity resolution tells apart.
inline constexpr std::uint32_t kSftpStatusNoSuchFile = 2;
inline constexpr std::uint32_t kSftpStatusPermissionDenied = 3;

// A failed SFTP request: the status code of a status reply, or none for a
// transport failure or a reply that names no file; `what()` is the client's
// own text (logged, never shown).
class SftpRequestFailure : public std::runtime_error {
 public:
  SftpRequestFailure(std::optional<std::uint32_t> status, const std::string& text)
      : std::runtime_error(text), status(status) {}

  std::optional<std::uint32_t> status;
};

// The SFTP channel of one session. Both requests block for at most the
// channel's own request limit and throw SftpRequestFailure.
class SshWorkspaceChannel {
 public:
  virtual ~SshWorkspaceChannel() = default;
  // SSH_FXP_REALPATH: the first name of the reply, as the server wrote it.
  virtual std::string realpath(const std::string& path) = 0;
  // SSH_FXP_STAT (links followed): the permission bits of the attributes,
  // none when the reply carries no permissions.
  virtual std::optional<std::uint32_t> stat_permissions(const std::string& path) = 0;
};

class SshIdentityResolver {
 public:
  virtual ~SshIdentityResolver() = default;

  // The facts of the session with exactly this id (any window), copied under
  // the registry lock; none when no such session is registered.
  virtual std::optional<SshSessionFacts> session_facts(const std::string& session_id) = 0;

  // The session's SFTP channel (session_sftp_client). When the session is gone it
  // throws the registry's own AppError: kind not_found, "\"sessão\" não foi
  // encontrado.". No registry lock may be held once it returns.
  virtual std::shared_ptr<SshWorkspaceChannel> workspace_channel(const std::string& session_id) = 0;

  // For git targets: the id of the first session, in the registry's order,
  // whose recorded profile id equals `profile_id`, whose owner window equals
  // `owner_window` when one is given, whose status is connected and whose
  // request channel is still open. None when no session qualifies.
  virtual std::optional<std::string> find_git_target_session(const std::string& profile_id,
                                                              const std::optional<std::string>& owner_window) = 0;

  // get_session_profile_id: the profile id recorded for the session, none
  // when no session has that id.
  virtual std::optional<std::string> session_profile_id(const std::string& session_id) = 0;
};

}  // namespace qv
