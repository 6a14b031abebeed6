#include "ssh_test_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "runtime/process.h"
#include "ssh/agent.h"
#include "ssh/transport.h"
#include "support/services.h"

namespace qv::test {
namespace {

std::string env(const char* name) {
  const auto value = service_env(name);
  return value ? *value : std::string();
}

std::uint16_t env_port(const char* name) { return static_cast<std::uint16_t>(std::stoi(env(name))); }

void run(const std::string& program, const std::vector<std::string>& args,
         const std::map<std::string, std::string>& extra_env = {}) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.extra_env = extra_env;
  auto output = run_and_capture(spec, std::chrono::seconds(60));
  if (!output || output->exit_code != 0) {
    throw std::runtime_error(program + " falhou: " + (output ? output->stderr_bytes : std::string("spawn")));
  }
}

}  // namespace

SshTestServer ssh_test_server() {
  SshTestServer server;
  server.host = env("QV_TEST_SSH_HOST");
  server.port = env_port("QV_TEST_SSH_PORT");
  server.port_alt = env_port("QV_TEST_SSH_PORT_ALT");
  server.port_no_sftp = env_port("QV_TEST_SSH_PORT_NO_SFTP");
  server.user = env("QV_TEST_SSH_USER");
  server.password = env("QV_TEST_SSH_PASSWORD");
  server.home = env("QV_TEST_SSH_HOME");
  server.keys = env("QV_TEST_SSH_KEYS_DIR");
  server.passphrase = env("QV_TEST_SSH_KEY_PASSPHRASE");
  server.fingerprint = env("QV_TEST_SSH_HOST_FINGERPRINT");
  server.fingerprint_alt = env("QV_TEST_SSH_HOST_FINGERPRINT_ALT");
  server.log = std::filesystem::path(env("QV_TEST_SERVICES_DIR")) / "sshd" / "sshd_a.log";
  return server;
}

std::shared_ptr<SshClientSession> handshaken_session(std::uint16_t port) {
  SocketAddress address = resolve_first_address("127.0.0.1", port, std::chrono::seconds(5));
  auto session = std::make_shared<SshClientSession>(tcp_connect(address, std::chrono::seconds(5)), "127.0.0.1");
  session->handshake(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  return session;
}

std::shared_ptr<SshConnection> password_connection(std::uint16_t port, const SshConnectionOptions& options) {
  const SshTestServer server = ssh_test_server();
  auto session = handshaken_session(port);
  if (ssh_userauth_password(session->raw(), server.user.c_str(), server.password.c_str()) != SSH_AUTH_SUCCESS) {
    throw std::runtime_error("login do usuário de teste falhou");
  }
  return SshConnection::start(std::move(session), options);
}

TestAgent::TestAgent() {
  char pattern[] = "/tmp/qv-agent-XXXXXX";
  dir_ = ::mkdtemp(pattern);
  socket_ = (dir_ / "agent.sock").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("ssh-agent", "ssh-agent", "-D", "-a", socket_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  // The socket's file appears when the agent binds it, a moment before it
  // listens: the agent is ready once it takes a connection.
  for (int i = 0; i < 500 && !connect_agent(socket_); ++i) ::usleep(10'000);
  if (!connect_agent(socket_)) throw std::runtime_error("ssh-agent não iniciou");
}

TestAgent::~TestAgent() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void TestAgent::add(const std::vector<std::filesystem::path>& keys, bool confirm) {
  std::vector<std::string> args;
  if (confirm) args.push_back("-c");
  for (const auto& key : keys) args.push_back(key.string());
  // No askpass program that could say yes: a key to confirm is never used.
  run("ssh-add", args, {{"SSH_AUTH_SOCK", socket_}, {"SSH_ASKPASS", "/bin/false"}, {"SSH_ASKPASS_REQUIRE", "never"},
                        {"DISPLAY", ""}});
}

std::vector<std::filesystem::path> generate_keys(const std::filesystem::path& dir, int count) {
  std::vector<std::filesystem::path> keys;
  for (int i = 0; i < count; ++i) {
    const auto path = dir / ("generated_" + std::to_string(i));
    run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "generated", "-f", path.string()});
    keys.push_back(path);
  }
  return keys;
}

TestListener::TestListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd_, 16);
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

TestListener::~TestListener() { ::close(fd_); }

int TestListener::accept_one() {
  pollfd waiting{fd_, POLLIN, 0};
  if (::poll(&waiting, 1, 5000) != 1) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

BlackHole::BlackHole() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 0) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("BlackHole: listen falhou");
  }
  port_ = ntohs(address.sin_port);
  // One connection that is never accepted fills the queue; the kernel then
  // drops the handshakes of later ones.
  queued_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(queued_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("BlackHole: connect falhou");
  }
}

BlackHole::~BlackHole() {
  ::close(queued_);
  ::close(listener_);
}

TcpProxy::TcpProxy(std::uint16_t target_port) : target_(target_port) {
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
  thread_.join();
  ::close(stop_);
}

void TcpProxy::freeze() { frozen_ = true; }

void TcpProxy::cut() {
  cut_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
}

void TcpProxy::run() {
  pollfd accepting[2] = {{listener_.fd(), POLLIN, 0}, {stop_, POLLIN, 0}};
  if (::poll(accepting, 2, -1) <= 0 || (accepting[1].revents & POLLIN)) return;
  const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  SocketAddress target = resolve_first_address("127.0.0.1", target_, std::chrono::seconds(5));
  UniqueFd server = tcp_connect(target, std::chrono::seconds(5));
  char buffer[65536];
  while (true) {
    const short events = frozen_ ? 0 : POLLIN;
    pollfd fds[3] = {{client, events, 0}, {server.get(), events, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 3, 100) < 0) break;
    if (fds[2].revents & POLLIN) break;
    if (frozen_) continue;
    bool ended = false;
    for (const auto& [from, to] : {std::pair{client, server.get()}, std::pair{server.get(), client}}) {
      const pollfd& ready = from == client ? fds[0] : fds[1];
      if (!(ready.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) {
        ended = n == 0 || (errno != EAGAIN && errno != EINTR);
        continue;
      }
      ssize_t sent = 0;
      while (sent < n) {
        const ssize_t m = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (m < 0 && (errno == EAGAIN || errno == EINTR)) {
          pollfd writable{to, POLLOUT, 0};
          ::poll(&writable, 1, 100);
          continue;
        }
        if (m <= 0) break;
        sent += m;
      }
    }
    if (ended) break;
  }
  ::close(client);
}

}  // namespace qv::test

// libssh 0.10 keeps a small buffer behind each time it lists an agent's
// identities again on the same session; authentication lists them once per
// identity it offers (at most 32 per connection). The leak is the library's,
// so the leak checker is told to leave it out.
extern "C" const char* __lsan_default_suppressions() { return "leak:libssh.so\n"; }
