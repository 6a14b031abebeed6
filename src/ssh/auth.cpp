#include "ssh/auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>

#include "credentials/secrets.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "profiles/profile.h"
#include "runtime/fd_io.h"
#include "ssh/agent.h"
#include "ssh/connection.h"
#include "ssh/private_key.h"

namespace qv {
namespace {

// A buffer that holds key material while the key file is decoded; zeroed over
// its whole capacity when it goes.
struct WipedBuffer {
  std::string bytes;
  ~WipedBuffer() {
    bytes.resize(bytes.capacity());
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

[[noreturn]] void throw_library_failure(SshClientSession& session, const char* context) {
  throw app_error_from_ssh(ssh_failure_of(session.raw(), context));
}

void authenticate_with_password(SshClientSession& session, const Profile& profile, CredentialStore& credentials) {
  std::optional<SecretString> password = get_profile_secret(credentials, profile.id, ProfileSecretKind::Password);
  if (!password) throw validation_error("Senha não configurada para este perfil.");
  // The library wants a NUL-terminated text; this copy is wiped with the
  // stored one, whatever the outcome.
  WipedBuffer text;
  text.bytes.reserve(password->size() + 1);
  text.bytes.assign(password->view());
  password->wipe();
  const int rc = ssh_userauth_password(session.raw(), profile.username->c_str(), text.bytes.c_str());
  text.bytes.clear();
  if (rc == SSH_AUTH_SUCCESS) return;
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) throw auth_failed_error();
  throw_library_failure(session, "autenticação por senha");
}

// The whole file, or none when it cannot be read.
std::optional<std::string> read_key_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat metadata {};
  // A key file is small; anything else (a folder, a device, a huge file) is
  // not one.
  if (::fstat(fd, &metadata) != 0 || !S_ISREG(metadata.st_mode) || metadata.st_size > (1 << 20)) {
    ::close(fd);
    return std::nullopt;
  }
  // One byte more than fstat said tells a file that grew since; it is
  // refused rather than read into a reallocated buffer of key material.
  std::string bytes(static_cast<std::size_t>(metadata.st_size) + 1, '\0');
  const ssize_t n = read_full(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (n < 0 || static_cast<std::size_t>(n) == bytes.size()) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return std::nullopt;
  }
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

void authenticate_with_key(SshClientSession& session, const Profile& profile, CredentialStore& credentials) {
  if (!profile.private_key_path) throw validation_error("Chave privada não configurada para este perfil.");
  // Looked up whether or not the key is encrypted: a failing credential store
  // stops the attempt even for a plain key.
  std::optional<SecretString> passphrase = get_profile_secret(credentials, profile.id, ProfileSecretKind::Passphrase);
  const auto unreadable = [&] {
    return passphrase ? invalid_passphrase_error() : invalid_private_key_error();
  };

  SshKeyPtr key;
  {
    WipedBuffer text;
    std::optional<std::string> contents = read_key_file(*profile.private_key_path);
    if (!contents) {
      if (passphrase) passphrase->wipe();
      throw unreadable();
    }
    text.bytes = std::move(*contents);
    try {
      key = decode_private_key(text.bytes, passphrase ? std::optional<std::string_view>(passphrase->view())
                                                      : std::nullopt);
    } catch (const PrivateKeyError&) {
      const bool had_passphrase = passphrase.has_value();
      if (passphrase) passphrase->wipe();
      throw had_passphrase ? invalid_passphrase_error() : invalid_private_key_error();
    }
  }
  if (passphrase) passphrase->wipe();

  const int rc = ssh_userauth_publickey(session.raw(), profile.username->c_str(), key.get());
  if (rc == SSH_AUTH_SUCCESS) return;
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) throw auth_failed_error();
  throw_library_failure(session, "autenticação por chave");
}

void authenticate_with_agent(SshClientSession& session, const Profile& profile, const SshAuthOptions& options,
                             SshAuthReport* report) {
  std::string socket_path;
  if (options.agent_socket) {
    socket_path = *options.agent_socket;
  } else if (const char* from_env = std::getenv("SSH_AUTH_SOCK")) {
    socket_path = from_env;
  }
  std::optional<UniqueFd> agent = connect_agent(socket_path);
  if (!agent) {
    throw validation_error(
        "O agente OpenSSH do Windows não está disponível. Inicie o serviço ssh-agent e carregue uma chave.");
  }
  std::vector<AgentIdentity> identities;
  try {
    identities = list_agent_identities(agent->get());
  } catch (const AgentError&) {
    throw validation_error("Não foi possível consultar as identidades do agente OpenSSH.");
  }
  if (identities.empty()) throw validation_error("O agente OpenSSH não possui identidades carregadas.");

  AgentProxy proxy(std::move(*agent));
  if (ssh_set_agent_socket(session.raw(), proxy.release_library_end()) != SSH_OK) {
    throw_library_failure(session, "agente SSH");
  }
  const std::size_t attempts = std::min<std::size_t>(identities.size(), kMaxAgentIdentities);
  for (std::size_t i = 0; i < attempts; ++i) {
    proxy.offer(identities[i]);
    if (report) ++report->agent_attempts;
    const int rc = ssh_userauth_agent(session.raw(), profile.username->c_str());
    if (rc == SSH_AUTH_SUCCESS) return;
    // An error of the attempt, or a signature the agent refused, ends the
    // whole authentication; a key the server rejected moves to the next.
    if (rc == SSH_AUTH_ERROR || proxy.sign_outcome() == AgentProxy::SignOutcome::Refused) {
      throw validation_error("O agente OpenSSH falhou ao assinar a autenticação.");
    }
  }
  throw auth_failed_error();
}

}  // namespace

void authenticate_ssh_session(SshClientSession& session, const Profile& profile, CredentialStore& credentials,
                              const SshAuthOptions& options, SshAuthReport* report) {
  if (!profile.username || profile.username->empty()) throw validation_error("Perfil sem usuário configurado.");
  switch (profile.auth_method.value_or(AuthMethod::Password)) {
    case AuthMethod::Password:
      authenticate_with_password(session, profile, credentials);
      return;
    case AuthMethod::PrivateKey:
      authenticate_with_key(session, profile, credentials);
      return;
    case AuthMethod::SshAgent:
      authenticate_with_agent(session, profile, options, report);
      return;
  }
}

}  // namespace qv
