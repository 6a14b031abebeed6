#include "rpc/transport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "runtime/fd_io.h"

namespace qv::rpc {

FdTransport::FdTransport(UniqueFd read_fd, UniqueFd write_fd, std::size_t read_after_stop)
    : read_fd_(std::move(read_fd)), write_fd_(std::move(write_fd)), read_after_stop_(read_after_stop) {
  closing_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!closing_fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
  // Writes wait for room in poll, where close() can wake them.
  if (write_fd_) {
    if (const int error = set_nonblocking(write_fd_.get()); error != 0) {
      throw std::system_error(error, std::generic_category(), "fcntl");
    }
  }
}

FdTransport::~FdTransport() = default;

ReadResult FdTransport::read(char* buffer, std::size_t size, const CancellationToken& stop) {
  if (!read_fd_) return {ReadResult::Status::End, 0, 0};
  for (;;) {
    pollfd fds[2] = {{read_fd_.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return {ReadResult::Status::Failed, 0, errno};
    }
    const bool stopped = fds[1].revents != 0;
    if (stopped && (fds[0].revents == 0 || read_after_stop_ == 0)) return {ReadResult::Status::Stopped, 0, 0};
    const ssize_t n = read_retrying(read_fd_.get(), buffer, size);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      if (stopped) read_after_stop_ -= std::min(read_after_stop_, got);
      return {ReadResult::Status::Data, got, 0};
    }
    if (n == 0) return {ReadResult::Status::End, 0, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return {ReadResult::Status::Failed, 0, errno};
  }
}

bool FdTransport::write(std::string_view bytes) {
  std::lock_guard lock(write_mutex_);
  if (closed_ || !write_fd_) return false;
  // A peer gone away must end in EPIPE, not in the death of the process.
  SigpipeGuard guard;
  const bool written = write_locked(bytes);
  if (written) guard.none_raised();
  return written;
}

bool FdTransport::write_now(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kWriteNowBytes) return false;
  std::lock_guard lock(write_mutex_);
  if (closed_ || !write_fd_) return false;
  SigpipeGuard guard;
  // The descriptor does not block: a pipe takes a write this short whole or
  // not at all; a socket may take part of it, and then the rest goes out as
  // in write(), waiting for room.
  ssize_t n;
  do {
    n = ::write(write_fd_.get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  bytes.remove_prefix(static_cast<std::size_t>(n));
  const bool written = write_locked(bytes);
  if (written) guard.none_raised();
  return written;
}

bool FdTransport::write_locked(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(write_fd_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fds[2] = {{write_fd_.get(), POLLOUT, 0}, {closing_fd_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      if (fds[1].revents != 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

void FdTransport::close() {
  signal_wake_fd(closing_fd_.get());
  std::lock_guard lock(write_mutex_);
  closed_ = true;
  write_fd_.reset();
}

}  // namespace qv::rpc
