#include "process_supervisor/fd_stream.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>

#include <random>
#include <system_error>

#include "errors/error_mapping.h"
#include "runtime/fd_io.h"

namespace qv {

std::size_t FdReader::read(std::span<char> buffer) {
  if (!fd_) return 0;
  if (stop_) {
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_->fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "leitura do processo");
      }
      // What the process wrote before it was stopped is still read, up to
      // a bound, so that nothing outside the group can keep a stopped
      // reader busy.
      if (fds[0].revents != 0 && (fds[1].revents == 0 || read_after_stop_ < kReadAfterStopBytes)) break;
      if (fds[1].revents != 0) return 0;
    }
  }
  const ssize_t n = read_retrying(fd_.get(), buffer.data(), buffer.size());
  if (n < 0) throw std::system_error(errno, std::generic_category(), "leitura do processo");
  if (stop_ && stop_->is_cancelled()) read_after_stop_ += static_cast<std::size_t>(n);
  return static_cast<std::size_t>(n);
}

void FdWriter::write_all(std::string_view bytes) {
  if (!fd_) throw std::system_error(EBADF, std::generic_category(), "entrada do processo fechada");
  SigpipeGuard guard;
  if (const int error = write_all_fd(fd_.get(), bytes); error != 0) {
    throw std::system_error(error, std::generic_category(), "escrita no processo");
  }
}

bool FdWriter::write_now(std::string_view bytes) {
  if (!fd_ || bytes.empty() || bytes.size() > PIPE_BUF) return false;
  // A pipe that is not full takes a write of up to PIPE_BUF bytes whole and
  // at once.
  pollfd entry{fd_.get(), POLLOUT, 0};
  if (::poll(&entry, 1, 0) != 1 || (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  SigpipeGuard guard;
  return write_all_fd(fd_.get(), bytes) == 0;
}

bool coin_flip() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1U) != 0;
}

}  // namespace qv
