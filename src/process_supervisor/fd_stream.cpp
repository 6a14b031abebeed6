#include "process_supervisor/fd_stream.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <system_error>

#include "errors/error_mapping.h"

namespace qv {
namespace {

class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
  }
  ~SigpipeGuard() {
    // Our own failed write raised it; one that was already pending stays.
    if (!was_pending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&sigpipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

}  // namespace

std::size_t FdReader::read(std::span<char> buffer) {
  if (!fd_) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    throw std::system_error(errno, std::generic_category(), "leitura do processo");
  }
}

int write_all_fd(int fd, std::string_view bytes) {
  SigpipeGuard guard;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void FdWriter::write_all(std::string_view bytes) {
  if (!fd_) throw std::system_error(EBADF, std::generic_category(), "entrada do processo fechada");
  if (const int error = write_all_fd(fd_.get(), bytes); error != 0) {
    throw std::system_error(error, std::generic_category(), "escrita no processo");
  }
}

bool coin_flip() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1U) != 0;
}

}  // namespace qv
