#include "support/in_place_editor.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/child_shared.h"
#include "support/unprivileged_user.h"

namespace qv::test {
namespace {

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

// The requests and their answers live in memory the forked process shares.
InPlaceEditor::InPlaceEditor() : shared_(map_shared_with_children<Shared>()) {}

InPlaceEditor::~InPlaceEditor() {
  stop();
  unmap_shared(shared_);
}

bool InPlaceEditor::start(const std::filesystem::path& file, std::optional<std::pair<uid_t, gid_t>> as) {
  const std::string path = file.string();
  if (!shared_ || pid_ > 0 || path.size() >= sizeof(shared_->path)) return false;
  shared_->stop = false;
  shared_->asked = 0;
  shared_->answered = 0;
  std::memcpy(shared_->path, path.c_str(), path.size() + 1);
  Shared* shared = shared_;
  return start_forked_as(pid_, as, [&] {
    while (!shared->stop.load()) {
      const int asked = shared->asked.load();
      if (asked == shared->answered.load()) {
        ::sched_yield();
        continue;
      }
      while (monotonic_ns() < shared->at.load()) ::sched_yield();
      bool made = false;
      const int fd = ::open(shared->path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        struct stat before {};
        const std::uint32_t length = shared->length.load();
        made = ::fstat(fd, &before) == 0 && ::pwrite(fd, shared->token, length, 0) == static_cast<ssize_t>(length);
        if (made && shared->hide.load()) {
          const timespec times[2] = {before.st_atim, before.st_mtim};
          made = ::futimens(fd, times) == 0;
        }
        ::close(fd);
      }
      shared->made = made;
      shared->answered = asked;
    }
  });
}

bool InPlaceEditor::stop() { return !shared_ || stop_forked(pid_, shared_->stop); }

void InPlaceEditor::edit_at(std::chrono::steady_clock::time_point at, std::string_view token, bool hide) {
  const std::size_t length = std::min(token.size(), sizeof(shared_->token));
  std::memcpy(shared_->token, token.data(), length);
  shared_->length = static_cast<std::uint32_t>(length);
  shared_->hide = hide;
  shared_->at = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  ++shared_->asked;
}

bool InPlaceEditor::wait_edited(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (shared_->answered.load() != shared_->asked.load()) {
    if (std::chrono::steady_clock::now() > until) return false;
    ::sched_yield();
  }
  return shared_->made.load();
}

}  // namespace qv::test
