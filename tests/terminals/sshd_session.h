// A session to the sshd of scripts/test-services, registered in a session
// registry as if `connect` had made it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ssh/session_registry.h"

namespace qv::test {

struct SshdLogin {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string home;
};

// From the QV_TEST_SSH_* variables; call after QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT").
SshdLogin sshd_login();

// The same for the account whose login shell is fish; call after
// QV_REQUIRE_SERVICE("QV_TEST_SSH_FISH_USER").
SshdLogin sshd_fish_login();

// The accounts of each login shell (bash, dash, zsh, fish, tcsh, csh,
// BusyBox sh), which the tests that use them keep to themselves; call after
// QV_REQUIRE_SERVICE("QV_TEST_SSH_SHELL_ACCOUNTS").
struct SshdShellLogin {
  std::string shell;  // "bash", "dash", "zsh", "fish", "tcsh", "csh" or "busybox"
  SshdLogin login;
};
std::vector<SshdShellLogin> sshd_shell_logins();

// A started connection logged in with the password.
std::shared_ptr<SshConnection> sshd_connection(const SshdLogin& login);

// Registers a connected session `session_id` of `profile_id` owned by
// `window`; its client.
std::shared_ptr<SshConnection> register_sshd_session(SshSessionRegistry& registry, const SshdLogin& login,
                                                     const std::string& session_id, const std::string& profile_id,
                                                     const std::string& window);

// The same with the session's SFTP channel open, as connecting leaves it.
std::shared_ptr<SshConnection> register_sshd_sftp_session(SshSessionRegistry& registry, const SshdLogin& login,
                                                          const std::string& session_id, const std::string& profile_id,
                                                          const std::string& window);

}  // namespace qv::test
