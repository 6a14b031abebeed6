// The byte stream under an SSH connection: a TCP connection to the server, or
// one end of a socket pair whose other end is relayed over a channel of
// another session (ProxyJump).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "runtime/unique_fd.h"
#include "ssh/ssh_error.h"

namespace qv {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Resolves "host:port" and keeps the first address. Throws timeout_error()
// when the resolver has not answered by the limit (it is left to finish on
// its own), host_not_found_error(host) when it fails or finds nothing.
SocketAddress resolve_first_address(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

// Opens a TCP connection (non-blocking, close-on-exec, no Nagle delay).
// Throws timeout_error() after the limit, else map_connect_error's record.
UniqueFd tcp_connect(const SocketAddress& address, std::chrono::milliseconds limit);

// A connected stream socket pair, both ends non-blocking and close-on-exec.
std::pair<UniqueFd, UniqueFd> stream_socket_pair();

}  // namespace qv
