#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "runtime/fd_io.h"
#include "support/loopback.h"

namespace qv::test {

struct TcpRelay::Link {
  int client = -1;
  int server = -1;
  std::atomic<int> open_pumps{2};
  ~Link() {
    ::close(client);
    ::close(server);
  }
  void cut() const {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }
};

TcpRelay::TcpRelay(std::uint16_t target_port)
    : target_port_(target_port), server_([this](int client) { serve(client); }, 64) {}

TcpRelay::~TcpRelay() {
  server_.stop([this] { cut(); });
  links_.clear();
}

void TcpRelay::stall() { stalled_ = true; }
void TcpRelay::resume() { stalled_ = false; }

void TcpRelay::cut() {
  std::lock_guard lock(mutex_);
  for (const auto& link : links_) link->cut();
}

void TcpRelay::serve(int client) {
  ++accepted_;
  auto link = std::make_shared<Link>();
  link->client = client;
  link->server = connect_loopback(target_port_);
  if (link->server < 0) return;
  {
    std::lock_guard lock(mutex_);
    links_.push_back(link);
  }
  std::thread upstream([this, link] { pump(link, link->client, link->server); });
  pump(link, link->server, link->client);
  upstream.join();
}

void TcpRelay::pump(const std::shared_ptr<Link>& link, int from, int to) {
  char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{from, POLLIN, 0}, {server_.stop_fd(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, 20);
    if (rc < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0) break;
    if (stalled_) continue;  // bytes wait in the kernel until resumed
    if (rc == 0) continue;
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    ssize_t sent = 0;
    while (sent < n) {
      const ssize_t m = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (m <= 0) {
        link->cut();
        return;
      }
      sent += m;
    }
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace qv::test
