// Another local user watching a folder with inotify and opening every file
// that appears in it at once (qv_open_watcher run through runuser): what a
// working file shows to others while its content is written.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/process.h"
#include "support/services.h"
#include "support/unprivileged_user.h"

namespace qv::test {

struct WatcherReport {
  long seen = 0;                      // files that appeared
  std::vector<std::string> opened;    // those it could open
};

class OpenWatcher {
 public:
  // Copies the watcher program (QV_OPEN_WATCHER) into `scratch`, a folder
  // the test owns, so that the user can run it whatever the build folder's
  // access; `folders` must be readable and enterable by that user.
  // `error` is set when it could not start.
  OpenWatcher(const std::string& user, const std::filesystem::path& scratch,
              const std::vector<std::filesystem::path>& folders);
  ~OpenWatcher();
  const std::string& error() const { return error_; }
  // Ends the watch and answers what it saw.
  WatcherReport finish();

 private:
  std::optional<Process> process_;
  std::string error_;
};

// Makes `folder` and every folder above it enterable by every user (and
// `folder` itself readable), so that another user can watch it.
void open_for_watching(const std::filesystem::path& folder);

// Runs `step(n)` for n from 0 to `times` - 1 while the unprivileged user
// watches `folder` (opened for it here), from `scratch`, a folder made here
// for the watcher: fails the calling test unless the watcher saw at least
// `min_seen` files appear and could open none of them.
void expect_watcher_opens_nothing(const std::filesystem::path& folder, const std::filesystem::path& scratch, int times,
                                  long min_seen, const std::function<void(int)>& step);

}  // namespace qv::test

// Skips (or, under CI, fails) the current test when the other user cannot be
// made or switched to (only root may).
#define QV_REQUIRE_WATCHING_USER()                                                 \
  do {                                                                             \
    if (!::qv::test::unprivileged_user()) {                                        \
      if (::qv::test::running_in_ci()) {                                           \
        FAIL() << "the user " << ::qv::test::kUnprivilegedUser << " cannot be made"; \
      }                                                                            \
      GTEST_SKIP() << "needs root, to watch as another user";                      \
    }                                                                              \
  } while (0)
