#include "sshd_session.h"

#include <libssh/libssh.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "ssh/connection.h"
#include "ssh/session.h"
#include "ssh/transport.h"
#include "support/services.h"

namespace qv::test {
namespace {

std::string login_env(const char* name) { return service_env(name).value_or(""); }

}  // namespace

SshdLogin sshd_login() {
  SshdLogin login;
  login.host = login_env("QV_TEST_SSH_HOST");
  login.port = static_cast<std::uint16_t>(std::stoi(login_env("QV_TEST_SSH_PORT")));
  login.user = login_env("QV_TEST_SSH_USER");
  login.password = login_env("QV_TEST_SSH_PASSWORD");
  login.home = login_env("QV_TEST_SSH_HOME");
  return login;
}

std::vector<SshdShellLogin> sshd_shell_logins() {
  std::vector<SshdShellLogin> out;
  // shell:user:password:home, space-separated.
  std::istringstream entries(login_env("QV_TEST_SSH_SHELL_ACCOUNTS"));
  std::string entry;
  while (entries >> entry) {
    std::istringstream fields(entry);
    SshdShellLogin account{{}, sshd_login()};
    std::getline(fields, account.shell, ':');
    std::getline(fields, account.login.user, ':');
    std::getline(fields, account.login.password, ':');
    std::getline(fields, account.login.home);
    if (account.login.home.empty()) throw std::runtime_error("QV_TEST_SSH_SHELL_ACCOUNTS: " + entry);
    out.push_back(std::move(account));
  }
  return out;
}

SshdLogin sshd_fish_login() {
  SshdLogin login = sshd_login();
  login.user = login_env("QV_TEST_SSH_FISH_USER");
  login.password = login_env("QV_TEST_SSH_FISH_PASSWORD");
  login.home = login_env("QV_TEST_SSH_FISH_HOME");
  return login;
}

std::shared_ptr<SshConnection> sshd_connection(const SshdLogin& login) {
  const SocketAddress address = resolve_first_address(login.host, login.port, std::chrono::seconds(5));
  auto session = std::make_shared<SshClientSession>(tcp_connect(address, std::chrono::seconds(5)), login.host);
  session->handshake(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (ssh_userauth_password(session->raw(), login.user.c_str(), login.password.c_str()) != SSH_AUTH_SUCCESS) {
    throw std::runtime_error("login do usuário de teste falhou");
  }
  return SshConnection::start(std::move(session));
}

std::shared_ptr<SshConnection> register_sshd_session(SshSessionRegistry& registry, const SshdLogin& login,
                                                     const std::string& session_id, const std::string& profile_id,
                                                     const std::string& window) {
  auto client = sshd_connection(login);
  registry.sessions->write([&](auto& entries) {
    SshSessionEntry entry;
    entry.owner_window = window;
    entry.profile_id = profile_id;
    entry.client = client;
    entries.insert_or_assign(session_id, std::move(entry));
    return 0;
  });
  return client;
}

std::shared_ptr<SshConnection> register_sshd_sftp_session(SshSessionRegistry& registry, const SshdLogin& login,
                                                          const std::string& session_id, const std::string& profile_id,
                                                          const std::string& window) {
  auto client = sshd_connection(login);
  SftpStartResult sftp = open_sftp_subsystem(*client, std::nullopt, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  registry.sessions->write([&](auto& entries) {
    SshSessionEntry entry;
    entry.owner_window = window;
    entry.profile_id = profile_id;
    entry.client = client;
    entry.sftp = sftp.client;
    entry.initial_path = sftp.initial_path;
    entries.insert_or_assign(session_id, std::move(entry));
    return 0;
  });
  return client;
}

}  // namespace qv::test
