#include "support/path_swapper.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "support/child_shared.h"
#include "support/unprivileged_user.h"

namespace qv::test {

// The stop flag and the count live in memory the forked process shares.
PathSwapper::PathSwapper() : shared_(map_shared_with_children<Shared>()) {}

PathSwapper::~PathSwapper() {
  stop();
  unmap_shared(shared_);
}

bool PathSwapper::start(const std::filesystem::path& a, const std::filesystem::path& b,
                        std::optional<std::pair<uid_t, gid_t>> as, Mode mode) {
  if (!shared_ || running()) return false;
  shared_->stop = false;
  const std::string first = a.string();
  const std::string second = b.string();
  Shared* shared = shared_;
  return start_forked_as(pid_, as, [&] {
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
  });
}

bool PathSwapper::stop() { return !shared_ || stop_forked(pid_, shared_->stop); }

std::uint64_t PathSwapper::swaps() const { return shared_ ? shared_->swaps.load() : 0; }

void PathSwapper::reset_swaps() {
  if (shared_) shared_->swaps = 0;
}

}  // namespace qv::test
