#include "support/path_swapper.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <string>

namespace qv::test {

PathSwapper::PathSwapper() {
  // Memory the forked process shares, for the stop flag and the count.
  void* at = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (at != MAP_FAILED) shared_ = new (at) Shared{};
}

PathSwapper::~PathSwapper() {
  stop();
  if (shared_) ::munmap(shared_, sizeof(Shared));
}

bool PathSwapper::start(const std::filesystem::path& a, const std::filesystem::path& b,
                        std::optional<std::pair<uid_t, gid_t>> as, Mode mode) {
  if (!shared_ || running()) return false;
  shared_->stop = false;
  const std::string first = a.string();
  const std::string second = b.string();
  Shared* shared = shared_;
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    pid_ = 0;
    return false;
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on. The death signal is set
    // after the change of account, which clears it.
    if (as && ::getuid() == 0 && (::setgid(as->second) != 0 || ::setuid(as->first) != 0)) ::_exit(2);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(4);
    if (mode == Mode::Move) {
      while (!shared->stop.load()) {
        if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_NOREPLACE) != 0) ::_exit(3);
        ++shared->swaps;
        if (::renameat2(AT_FDCWD, second.c_str(), AT_FDCWD, first.c_str(), RENAME_NOREPLACE) != 0) ::_exit(3);
      }
      ::_exit(0);
    }
    while (!shared->stop.load()) {
      if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) ++shared->swaps;
    }
    ::_exit(0);
  }
  return true;
}

bool PathSwapper::stop() {
  if (!running()) return true;
  shared_->stop = true;
  int status = 0;
  const pid_t waited = ::waitpid(pid_, &status, 0);
  pid_ = 0;
  return waited > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::uint64_t PathSwapper::swaps() const { return shared_ ? shared_->swaps.load() : 0; }

void PathSwapper::reset_swaps() {
  if (shared_) shared_->swaps = 0;
}

}  // namespace qv::test
