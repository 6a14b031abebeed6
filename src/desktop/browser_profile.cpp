#include "desktop/browser_profile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "logging/log.h"
#include "runtime/own_folder.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProfileName = "chromium-profile";
constexpr const char* kLockName = "chromium-profile.lock";

// The lock of the profile, taken on a file of the user's made 0600 in the
// cache folder; none when it is in use or anything else is at its name.
UniqueFd lock_profile(int cache) {
  UniqueFd fd(::openat(cache, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return fd;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return UniqueFd();
  }
  return fd;
}

}  // namespace

BrowserProfile::BrowserProfile(int cache, const fs::path& cache_dir, bool as_root) {
  if (!as_root) {
    if (UniqueFd lock = lock_profile(cache)) {
      const fs::path own = cache_dir / kProfileName;
      const OwnFolder folder = prepare_own_folder_at(cache, kProfileName, own);
      if (folder) {
        path_ = own;
        lock_ = std::move(lock);
        return;
      }
      log::warn(log::kHost, "perfil do navegador não usado", {{"error", folder.failure}});
    }
  }
  std::string pattern = (cache_dir / "chromium-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    throw std::runtime_error("não foi possível criar a pasta do navegador em " + cache_dir.string() + ": " +
                             std::strerror(errno));
  }
  path_ = pattern;
  fresh_ = true;
}

BrowserProfile::~BrowserProfile() {
  if (fresh_) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

}  // namespace qv
