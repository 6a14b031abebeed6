// The window host's browser started as a user starts it: as an unprivileged
// user (when the tests run as root) with a home of its own and the
// environment the host gives it. What the browser writes stays in the
// application's folders; the user's own Chromium folders are left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host_fixture.h"
#include "support/unprivileged_user.h"
#include "text/shell_quote.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class HostAsAUser : public test::HeadlessHost {
 protected:
  void adjust(ChromiumHostOptions& options) override {
    const fs::path user = dir_ / "user";
    home_ = user / "home";
    fs::create_directories(home_);
    // The folders the application makes for its browser are its user's: as
    // root it makes them for the user it runs the browser as.
    const fs::path profile = user / "profile";
    const fs::path tmp = user / "tmp";
    fs::create_directories(profile);
    fs::create_directories(tmp);
    std::string prefix;
    if (::geteuid() == 0) {
      const auto account = test::unprivileged_user();
      ASSERT_TRUE(account) << "no user " << test::kUnprivilegedUser;
      ::chmod(dir_.path().c_str(), 0711);
      for (const fs::path& folder : {user, home_, profile, tmp}) {
        ASSERT_EQ(::chown(folder.c_str(), account->first, account->second), 0) << folder;
      }
      user_id_ = account->first;
      prefix = std::string("/usr/sbin/runuser -u ") + test::kUnprivilegedUser + " -- ";
      options.as_root = false;
    }
    // The host's environment goes through, with the user's folders at their
    // defaults under the fresh home.
    const fs::path script = dir_ / "browser";
    test::write_file(script, "#!/bin/sh\nexec " + prefix +
                                 "/usr/bin/env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME HOME=" +
                                 text::shell_quote(home_.string()) + " TMPDIR=" + text::shell_quote(tmp.string()) +
                                 " " +
                                 text::shell_quote(*devtools::find_chromium()) + " \"$@\"\n");
    ::chmod(script.c_str(), 0755);
    options.program = script.string();
    options.profile_dir = profile;
  }

  fs::path home_;
  uid_t user_id_ = ::geteuid();
};

TEST_F(HostAsAUser, TheBrowserLeavesTheUsersChromiumFoldersAlone) {
  // The window is up, so the browser went through its whole start.
  ASSERT_TRUE(host_->window_inner_size("main"));
  EXPECT_FALSE(fs::exists(home_ / ".config" / "chromium"));
  // Its crash reports are kept in the profile the application gave it,
  // which the browser made as the user.
  const fs::path reports = dir_ / "user" / "profile" / "chromium" / "Crash Reports";
  EXPECT_TRUE(fs::is_directory(reports));
  struct stat made {};
  ASSERT_EQ(::stat(reports.c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, user_id_);
}

// A link left at the tray icon's name in the cache folder (by the user, or
// by another user while an earlier version kept the folder open) is
// replaced by the icon, never written through.
class HostWithALinkAtTheIcon : public test::HeadlessHost {
 protected:
  void adjust(ChromiumHostOptions& options) override {
    notes_ = dir_ / "notes.txt";
    test::write_file(notes_, "minhas notas");
    ::chmod(notes_.c_str(), 0600);
    fs::create_directories(options.cache_dir);
    fs::create_symlink(notes_, options.cache_dir / "tray-icon.png");
  }

  fs::path notes_;
};

TEST_F(HostWithALinkAtTheIcon, TheIconReplacesTheLinkAndTheLinksTargetIsLeftAlone) {
  EXPECT_EQ(test::read_file(notes_), "minhas notas");
  const fs::path icon = dir_ / "cache" / "tray-icon.png";
  struct stat info {};
  ASSERT_EQ(::lstat(icon.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_TRUE(test::read_file(icon).starts_with("\x89PNG"));
  for (const auto& entry : fs::directory_iterator(dir_ / "cache")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tray-icon")) << "a working file left behind";
  }
}

}  // namespace
}  // namespace qv
