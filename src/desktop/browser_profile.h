// The profile of the browser that shows the application's windows, in the
// application's cache folder.
#pragma once

#include <filesystem>

#include "runtime/unique_fd.h"

namespace qv {

// The cache folder's "chromium-profile", the program's own, unless it is in
// use (another instance with single instance switched off), the program
// runs as root, or what is at that name is not the user's own folder (a
// link, another user's folder, a file): then a fresh folder beside it is
// used and removed at the end. `cache` is the cache folder, open as prepared
// (prepare_own_folder); the profile's lock file and folder are made through
// it, never through a link. Throws std::runtime_error when no folder at all
// can be made.
class BrowserProfile {
 public:
  BrowserProfile(int cache, const std::filesystem::path& cache_dir, bool as_root);
  ~BrowserProfile();
  BrowserProfile(const BrowserProfile&) = delete;
  BrowserProfile& operator=(const BrowserProfile&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool fresh_ = false;
  UniqueFd lock_;
};

}  // namespace qv
