// The profile of the browser that shows the application's windows: the cache
// folder's own profile while it is free and the user's own, otherwise a fresh
// folder beside it; a link or another user's entry at its names is never
// followed or used.
#include "desktop/browser_profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "runtime/own_folder.h"
#include "support/file_modes.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "support/unprivileged_user.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(BrowserProfile, TheCachesOwnProfileWhileFreeElseAFreshOneRemovedAtTheEnd) {
  test::TempDir dir;
  const fs::path cache_dir = dir / "cache";
  const OwnFolder cache = prepare_own_folder(cache_dir);
  ASSERT_TRUE(cache) << cache.failure;
  BrowserProfile first(cache.fd.get(), cache_dir, false);
  EXPECT_EQ(first.path(), cache_dir / "chromium-profile");
  EXPECT_EQ(test::mode_of(first.path()), 0700u);
  EXPECT_EQ(test::mode_of(cache_dir / "chromium-profile.lock"), 0600u);
  fs::path fresh;
  {
    BrowserProfile second(cache.fd.get(), cache_dir, false);
    fresh = second.path();
    EXPECT_NE(fresh, first.path()) << "the profile is in use";
    EXPECT_EQ(fresh.parent_path(), cache_dir);
    EXPECT_TRUE(fs::is_directory(fresh));
  }
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(fs::is_directory(first.path()));
}

TEST(BrowserProfile, WhatIsNotTheUsersOwnAtItsNamesIsLeftAlone) {
  test::TempDir dir;
  const fs::path notes = dir / "notes.txt";
  const fs::path elsewhere = dir / "elsewhere";
  const auto other = test::unprivileged_user();
  struct Case {
    const char* name;
    std::function<void(const fs::path& cache)> make;
  };
  std::vector<Case> cases{
      {"a link at the lock's name", [&](const fs::path& cache) {
         fs::create_symlink(notes, cache / "chromium-profile.lock");
       }},
      {"a link at the profile's name", [&](const fs::path& cache) {
         fs::create_directory_symlink(elsewhere, cache / "chromium-profile");
       }},
      {"a file at the profile's name", [&](const fs::path& cache) {
         test::write_file(cache / "chromium-profile", "x");
       }},
  };
  if (other) {
    cases.push_back({"another user's profile folder", [&](const fs::path& cache) {
                       fs::create_directory(cache / "chromium-profile");
                       ASSERT_EQ(::chown((cache / "chromium-profile").c_str(), other->first, other->second), 0);
                       ::chmod((cache / "chromium-profile").c_str(), 0777);
                     }});
    cases.push_back({"another user's lock file", [&](const fs::path& cache) {
                       test::write_file(cache / "chromium-profile.lock", "");
                       ASSERT_EQ(::chown((cache / "chromium-profile.lock").c_str(), other->first, other->second), 0);
                     }});
  } else if (test::running_in_ci()) {
    ADD_FAILURE() << "another user's entries need root";
  }
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(notes, "minhas notas");
    fs::create_directories(elsewhere);
    const fs::path cache_dir = dir / std::to_string(++round) / "cache";
    const OwnFolder cache = prepare_own_folder(cache_dir);
    ASSERT_TRUE(cache) << cache.failure;
    c.make(cache_dir);
    {
      BrowserProfile profile(cache.fd.get(), cache_dir, false);
      EXPECT_NE(profile.path(), cache_dir / "chromium-profile");
      EXPECT_EQ(profile.path().parent_path(), cache_dir);
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(profile.path())));
    }
    EXPECT_EQ(test::read_file(notes), "minhas notas");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::exists(fs::symlink_status(cache_dir / "chromium-profile")) ||
                fs::exists(fs::symlink_status(cache_dir / "chromium-profile.lock")));
  }
}

}  // namespace
}  // namespace qv
