// Logs a user in on an SSH session whose host key was just accepted, by the
// one method the profile names: a password from the credential store, a
// private key file (with its passphrase from the credential store), or the
// identities of the user's SSH agent. No fallback between methods, no
// prompt, no retry.
#pragma once

#include <optional>
#include <string>

namespace qv {

class SshClientSession;
class CredentialStore;
struct Profile;

// The agent identities offered to the server, at most this many.
inline constexpr unsigned kMaxAgentIdentities = 32;

struct SshAuthOptions {
  // The agent's socket; unset: $SSH_AUTH_SOCK.
  std::optional<std::string> agent_socket;
};

// What one authentication did, for the connect pipeline's log and for tests.
struct SshAuthReport {
  unsigned agent_attempts = 0;
};

// Throws AppError (validation, auth_failed, invalid_private_key,
// invalid_passphrase, credential_store, or the SSH failure's record).
void authenticate_ssh_session(SshClientSession& session, const Profile& profile, CredentialStore& credentials,
                              const SshAuthOptions& options = {}, SshAuthReport* report = nullptr);

}  // namespace qv
