// A Unix socket bound at a path, for tests of what tools make of a socket
// file; closed (the file stays) when it goes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace qv::test {

class BoundUnixSocket {
 public:
  explicit BoundUnixSocket(const std::filesystem::path& path) {
    const std::string text = path.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (text.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~BoundUnixSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  BoundUnixSocket(const BoundUnixSocket&) = delete;
  BoundUnixSocket& operator=(const BoundUnixSocket&) = delete;
  // Whether the socket is bound at its path.
  bool bound() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace qv::test
