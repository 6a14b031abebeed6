// The permission bits of files, for tests of the modes the application gives.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace qv::test {

// The process's umask for as long as it lives (process-wide: every thread's
// files see it).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// The permission bits of what `path` names (links followed); 07777 when
// nothing is there.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777;
}

}  // namespace qv::test
