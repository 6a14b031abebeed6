// Terminals and forwards at speed:
// - local terminal throughput: `head -c 200M /dev/zero | base64` through a
//   shell on a pseudo-terminal, counted at the "local://terminal-data" events;
// - keystroke-to-event latency: one typed character until its echo arrives as
//   an event;
// - forward throughput through the test sshd (scripts/test-services) beside
//   OpenSSH's own `ssh -L` on the same loopback path.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "forwards/forward_registry.h"
#include "json/json.h"
#include "local/local_registry.h"
#include "runtime/deadline.h"
#include "runtime/process.h"
#include "ssh/connection.h"
#include "ssh/session_registry.h"
#include "ssh/transport.h"
#include "terminals/local_terminal.h"

#include <libssh/libssh.h>

namespace {

using namespace std::chrono_literals;

// Collects the data events of one terminal.
struct TerminalSink {
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;
  std::size_t bytes = 0;
  bool closed = false;

  qv::TerminalEventSink sink() {
    return [this](std::string_view, std::string_view event, const qv::Json& payload) {
      std::lock_guard lock(mutex);
      if (event == qv::kLocalTerminalDataEvent) {
        const auto& chunk = payload["chunk"].get_ref<const std::string&>();
        bytes += chunk.size();
        text += chunk.size() > 4096 ? chunk.substr(chunk.size() - 4096) : chunk;
        if (text.size() > 65536) text.erase(0, text.size() - 8192);
      } else {
        closed = true;
      }
      changed.notify_all();
    };
  }
  bool wait_for_text(const std::string& needle, std::chrono::seconds limit = 120s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return text.find(needle) != std::string::npos; });
  }
  void clear() {
    std::lock_guard lock(mutex);
    text.clear();
    bytes = 0;
  }
};

struct Terminal {
  Terminal() {
    registry = std::make_shared<qv::LocalTerminalRegistry>();
    id = qv::spawn_local_terminal(registry, roots, sink.sink(), "bench", "bench", "/tmp", 200, 50, "cmd");
    input("stty -echo; echo RE\"\"ADY\n");
    sink.wait_for_text("READY\r\n");
  }
  ~Terminal() {
    registry->remove(id);
    std::unique_lock lock(sink.mutex);
    sink.changed.wait_for(lock, 10s, [&] { return sink.closed; });
  }
  void input(const std::string& text) { registry->write_input(id, text); }

  qv::AuthorizedLocalRoots roots;
  std::shared_ptr<qv::LocalTerminalRegistry> registry;
  TerminalSink sink;
  std::string id;
};

void BM_LocalTerminalThroughput(benchmark::State& state) {
  Terminal terminal;
  for (auto _ : state) {
    terminal.sink.clear();
    terminal.input("head -c 200M /dev/zero | base64; echo BULK\"\"-END\n");
    if (!terminal.sink.wait_for_text("BULK-END")) state.SkipWithError("no end of output");
    state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(terminal.sink.bytes));
  }
}
BENCHMARK(BM_LocalTerminalThroughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalKeystrokeLatency(benchmark::State& state) {
  Terminal terminal;
  // `cat` with echo on: the typed key comes back through the terminal.
  terminal.input("stty echo; echo CA\"\"T; cat\n");
  terminal.sink.wait_for_text("CAT\r\n");
  int n = 0;
  for (auto _ : state) {
    const std::string key(1, static_cast<char>('a' + n++ % 26));
    terminal.sink.clear();
    terminal.input(key);
    if (!terminal.sink.wait_for_text(key, 5s)) state.SkipWithError("no echo");
  }
  terminal.input("\x04");
}
BENCHMARK(BM_LocalKeystrokeLatency)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A TCP server that reads and drops everything, closing after end of file.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::vector<char> buffer(1 << 16);
        while (::recv(client, buffer.data(), buffer.size(), 0) > 0) {
        }
        ::close(client);
      }
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port = 0;

 private:
  int fd_ = -1;
  std::thread thread_;
};

int connect_local(std::uint16_t port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

// Sends `total` bytes and waits for the far end to close.
bool push(std::uint16_t port, std::size_t total) {
  const int fd = connect_local(port);
  if (fd < 0) return false;
  std::vector<char> buffer(1 << 16, 'q');
  std::size_t sent = 0;
  while (sent < total) {
    const ssize_t n = ::send(fd, buffer.data(), std::min(buffer.size(), total - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char byte;
  while (::recv(fd, &byte, 1, 0) > 0) {
  }
  ::close(fd);
  return sent == total;
}

constexpr std::size_t kForwardBytes = 256u << 20;

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void BM_ForwardThroughput(benchmark::State& state) {
  if (!*env("QV_TEST_SSH_PORT")) return state.SkipWithError("QV_TEST_SSH_PORT não definido");
  const auto ssh_port = static_cast<std::uint16_t>(std::stoi(env("QV_TEST_SSH_PORT")));
  const auto address = qv::resolve_first_address("127.0.0.1", ssh_port, 5s);
  auto session = std::make_shared<qv::SshClientSession>(qv::tcp_connect(address, 5s), "127.0.0.1");
  session->handshake(qv::deadline_after(10s));
  if (ssh_userauth_password(session->raw(), env("QV_TEST_SSH_USER"), env("QV_TEST_SSH_PASSWORD")) != SSH_AUTH_SUCCESS) {
    return state.SkipWithError("login falhou");
  }
  auto client = qv::SshConnection::start(session);
  auto sessions = qv::create_ssh_session_registry(nullptr, std::make_shared<qv::PerformanceRecorder>());
  sessions->sessions->write([&](auto& entries) {
    qv::SshSessionEntry entry;
    entry.owner_window = "main";
    entry.profile_id = "profile";
    entry.client = client;
    entries.emplace("s", std::move(entry));
    return 0;
  });
  qv::ForwardRegistry forwards(sessions);
  Sink sink;
  const qv::ForwardInfo info = qv::start_local_forward(forwards, "main", "profile", 0, "127.0.0.1", sink.port);
  for (auto _ : state) {
    if (!push(info.local_port, kForwardBytes)) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kForwardBytes));
  qv::release_window_forwards(forwards, "main");
  client->disconnect();
}
BENCHMARK(BM_ForwardThroughput)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenSshForwardThroughput(benchmark::State& state) {
  if (!*env("QV_TEST_SSH_PORT")) return state.SkipWithError("QV_TEST_SSH_PORT não definido");
  Sink sink;
  const std::filesystem::path key = std::filesystem::path(env("QV_TEST_SSH_KEYS_DIR")) / "openssh_ed25519";
  const std::uint16_t local_port = static_cast<std::uint16_t>(20000 + ::getpid() % 20000);
  qv::ProcessSpec spec;
  spec.program = "ssh";
  spec.args = {"-N", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
               "-i", key.string(), "-p", env("QV_TEST_SSH_PORT"),
               "-L", std::to_string(local_port) + ":127.0.0.1:" + std::to_string(sink.port),
               std::string(env("QV_TEST_SSH_USER")) + "@127.0.0.1"};
  qv::SpawnResult<qv::Process> ssh = qv::Process::spawn(spec);
  if (!ssh) return state.SkipWithError("ssh não iniciou");
  for (auto _ : state) {
    if (!push(local_port, kForwardBytes)) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kForwardBytes));
  ssh->kill_group(SIGTERM);
}
BENCHMARK(BM_OpenSshForwardThroughput)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
