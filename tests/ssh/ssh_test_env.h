// The sshd that scripts/test-services starts, and helpers that reach it.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ssh/connection.h"

namespace qv::test {

struct SshTestServer {
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t port_alt = 0;  // the same server under another host key
  std::uint16_t port_no_sftp = 0;  // the server of `port` without the SFTP subsystem
  std::string user;
  std::string password;
  std::string home;
  std::filesystem::path keys;  // client keys in every format, authorized unless named "unauthorized"
  std::string passphrase;      // of every encrypted client key
  std::string fingerprint;     // host key of `port`
  std::string fingerprint_alt;
  std::filesystem::path log;   // sshd's log for `port`
};

// Call after QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT").
SshTestServer ssh_test_server();

// A session to the server with the handshake done, not yet authenticated.
std::shared_ptr<SshClientSession> handshaken_session(std::uint16_t port);
// A started connection, logged in with the test user's password.
std::shared_ptr<SshConnection> password_connection(std::uint16_t port, const SshConnectionOptions& options = {});

// An ssh-agent of its own, on a socket in a temporary folder.
class TestAgent {
 public:
  TestAgent();
  ~TestAgent();
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  const std::string& socket() const { return socket_; }
  // ssh-add; with `confirm` the agent asks before every signature, and with
  // no way to ask it refuses.
  void add(const std::vector<std::filesystem::path>& keys, bool confirm = false);

 private:
  std::filesystem::path dir_;
  std::string socket_;
  int pid_ = -1;
};

// Fresh unencrypted ed25519 keys that no server accepts.
std::vector<std::filesystem::path> generate_keys(const std::filesystem::path& dir, int count);

// A TCP listener on 127.0.0.1 that the test controls.
class TestListener {
 public:
  TestListener();
  ~TestListener();
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // Accepts one connection (waits up to 5 s); -1 when none came.
  int accept_one();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port whose accept queue is full: a TCP connect to it neither
// completes nor fails, like one to a host that drops every packet.
class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int queued_ = -1;
  std::uint16_t port_ = 0;
};

// Relays between local clients and a target port; freeze() stops moving
// bytes while keeping both sides open, cut() closes everything.
class TcpProxy {
 public:
  explicit TcpProxy(std::uint16_t target_port);
  ~TcpProxy();
  std::uint16_t port() const { return listener_.port(); }
  void freeze();
  void cut();

 private:
  void run();
  TestListener listener_;
  std::uint16_t target_;
  int stop_ = -1;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

}  // namespace qv::test
