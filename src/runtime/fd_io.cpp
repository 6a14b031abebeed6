#include "runtime/fd_io.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "text/bulk_memory.h"

namespace qv {

std::optional<std::filesystem::path> fd_final_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  // Only absolute paths name something reachable; "pipe:[...]" and
  // "/x (deleted)" style answers do not resolve back to the same entry.
  if (buffer.empty() || buffer[0] != '/') return std::nullopt;
  return std::filesystem::path(std::move(buffer));
}
namespace {

sigset_t sigpipe_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

ssize_t read_retrying(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t read_full(int fd, void* buffer, std::size_t size) {
  char* const bytes = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = read_retrying(fd, bytes + done, size - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int read_whole_fd(int fd, std::string& out, std::uint64_t max_bytes, std::size_t expected) {
  constexpr std::size_t kPiece = 65536;
  const std::size_t start = out.size();
  std::size_t filled = start;
  const std::size_t initial = start + std::max<std::size_t>(std::min<std::uint64_t>(expected, max_bytes), kPiece);
  text::reserve_bulk(out, initial);
  out.resize(initial);
  for (;;) {
    ssize_t n;
    if (filled == out.size()) {
      // Full at the expected size, where most files end: more is asked for
      // through a small buffer first, since growing `out` copies all of it.
      // The file may still grow past its expected size while it is read.
      char probe[4096];
      n = read_retrying(fd, probe, sizeof probe);
      if (n > 0) {
        out.resize(out.size() + kPiece);
        std::memcpy(out.data() + filled, probe, static_cast<std::size_t>(n));
      }
    } else {
      n = read_retrying(fd, out.data() + filled, out.size() - filled);
    }
    if (n < 0) {
      const int error = errno;
      out.resize(filled);
      return error;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled - start > max_bytes) {
      out.resize(filled);
      return EFBIG;
    }
  }
  out.resize(filled);
  return 0;
}

int write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int write_all_fd(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> vectors;
  vectors.reserve(pieces.size());
  for (const std::string_view piece : pieces) {
    if (!piece.empty()) vectors.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  }
  std::size_t next = 0;
  while (next < vectors.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - next, IOV_MAX));
    const ssize_t n = ::writev(fd, vectors.data() + next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    // Drops what went out: whole pieces, then the front of a partial one.
    auto left = static_cast<std::size_t>(n);
    while (left > 0 && next < vectors.size() && left >= vectors[next].iov_len) left -= vectors[next++].iov_len;
    if (left > 0) {
      vectors[next].iov_base = static_cast<char*>(vectors[next].iov_base) + left;
      vectors[next].iov_len -= left;
    }
  }
  return 0;
}

UniqueFd duplicate_fd(int fd) {
  if (fd < 0) return UniqueFd();
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

int set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  const int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) return errno;
  return 0;
}

bool wait_ready_or_stopped(int fd, short events, int stop_fd) {
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (stop_fd >= 0 && fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

bool send_all_or_stopped(int socket, std::string_view bytes, int stop_fd) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!wait_ready_or_stopped(socket, POLLOUT, stop_fd)) return false;
    } else {
      return false;
    }
  }
  return true;
}

void signal_wake_fd(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

SigpipeGuard::SigpipeGuard() {
  const sigset_t pipe = sigpipe_only();
  pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
  // Only a blocked signal stays pending: one that was not blocked here was
  // delivered before this thread could make the guard, so only then is
  // there a pending one to look for (and leave alone).
  if (sigismember(&previous_, SIGPIPE) == 1) {
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
}

SigpipeGuard::~SigpipeGuard() {
  if (!was_pending_ && !raised_none_) {
    const sigset_t pipe = sigpipe_only();
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace qv
