#include "ssh/transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "errors/app_error.h"
#include "runtime/oneshot.h"
#include "runtime/task_pool.h"
#include "runtime/deadline.h"

namespace qv {

SocketAddress resolve_first_address(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  // getaddrinfo cannot be interrupted: it runs on a pool thread and a caller
  // that stops waiting leaves it to finish on its own.
  auto [promise, future] = OneShot<std::optional<SocketAddress>>::make();
  task_pool().spawn([promise = promise, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
      if (found) ::freeaddrinfo(found);
      promise.set(std::nullopt);
      return;
    }
    SocketAddress address;
    std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
    address.length = found->ai_addrlen;
    ::freeaddrinfo(found);
    promise.set(address);
  });
  std::optional<std::optional<SocketAddress>> answer = future.wait_for(limit);
  if (!answer) {
    if (future.sender_dropped()) throw host_not_found_error(host);
    throw timeout_error();
  }
  if (!*answer) throw host_not_found_error(host);
  return **answer;
}

UniqueFd tcp_connect(const SocketAddress& address, std::chrono::milliseconds limit) {
  const auto deadline = deadline_after(limit);
  UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw map_connect_error(io_error_from_errno(errno));
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) return fd;
  if (errno != EINPROGRESS) throw map_connect_error(io_error_from_errno(errno));
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw timeout_error();
    pollfd waiting{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw map_connect_error(io_error_from_errno(errno));
    if (ready == 0) continue;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) throw map_connect_error(io_error_from_errno(error));
    return fd;
  }
}

std::pair<UniqueFd, UniqueFd> stream_socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    throw SshError(SshFailureKind::Other, std::string("socketpair: ") + std::strerror(errno));
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace qv
