// The application's folders, prepared the one way: made 0700, the user's own
// narrowed, anything else at the name refused and left as it was.
#include "runtime/own_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/file_modes.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "support/unprivileged_user.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(OwnFolder, MadeOrNarrowedWhenTheUsersOwn) {
  test::TempDir dir;
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"missing, with missing parents", [](const fs::path&) {}},
      {"the user's own, open to all", [](const fs::path& at) {
         fs::create_directories(at);
         ::chmod(at.c_str(), 0777);
       }},
      {"the user's own, below a shared 1777 home", [&](const fs::path& at) {
         fs::create_directories(at.parent_path());
         ::chmod(at.parent_path().c_str(), 01777);
       }},
      {"below a folder reached through a link of the user's", [&](const fs::path& at) {
         fs::create_directories(dir / "real-home");
         fs::create_directories(at.parent_path().parent_path());
         fs::create_directory_symlink(dir / "real-home", at.parent_path());
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / std::to_string(++round) / "home" / "com.quorvalent.app";
    c.make(folder);
    const OwnFolder own = prepare_own_folder(folder);
    ASSERT_TRUE(own) << own.failure;
    EXPECT_EQ(test::mode_of(folder), 0700u);
    // The descriptor is the folder itself: a file made through it lands there.
    ASSERT_EQ(::mkdirat(own.fd.get(), "inside", 0700), 0);
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
  }
}

// What is at the name and is not a folder of the user's is refused with a
// message naming it, and neither it nor what a link leads to is changed.
TEST(OwnFolder, AnythingElseAtTheNameIsRefusedAndLeftAsItWas) {
  test::TempDir dir;
  const fs::path target = dir / "the user's folder";
  fs::create_directories(target);
  ::chmod(target.c_str(), 0755);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    int error;
    const char* message;
  };
  std::vector<Case> cases{
      {"a link to a folder of the user's", [&](const fs::path& at) { fs::create_directory_symlink(target, at); },
       ELOOP, "é um link simbólico"},
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(dir / "nowhere", at); }, ELOOP,
       "é um link simbólico"},
      {"a file", [](const fs::path& at) { test::write_file(at, "x"); }, ENOTDIR, "não é uma pasta"},
  };
  const auto other = test::unprivileged_user();
  if (other) {
    cases.push_back({"another user's folder, open to all, in a shared home",
                     [&](const fs::path& at) {
                       ::chmod(at.parent_path().c_str(), 01777);
                       fs::create_directory(at);
                       ASSERT_EQ(::chown(at.c_str(), other->first, other->second), 0);
                       ::chmod(at.c_str(), 0777);
                     },
                     EACCES, "não pertence a este usuário"});
  } else if (test::running_in_ci()) {
    ADD_FAILURE() << "another user's folder needs root";
  }
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = dir / std::to_string(++round);
    fs::create_directories(home);
    const fs::path folder = home / "com.quorvalent.app";
    c.make(folder);
    struct stat before {};
    ASSERT_EQ(::lstat(folder.c_str(), &before), 0);

    const OwnFolder own = prepare_own_folder(folder);
    EXPECT_FALSE(own);
    EXPECT_EQ(own.error, c.error);
    EXPECT_NE(own.failure.find(folder.string()), std::string::npos) << own.failure;
    EXPECT_NE(own.failure.find(c.message), std::string::npos) << own.failure;
    struct stat after {};
    ASSERT_EQ(::lstat(folder.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(test::mode_of(target), 0755u) << "what a link leads to is not narrowed";
    EXPECT_TRUE(fs::is_empty(target));
  }
}

// The session's runtime folder is never made: without it the application's
// folder inside is not made either.
TEST(OwnFolder, MissingParentsAreRefusedWhenAsked) {
  test::TempDir dir;
  const fs::path folder = dir / "run" / "user" / "com.quorvalent.app";
  const OwnFolder own = prepare_own_folder(folder, MissingParents::Refuse);
  EXPECT_FALSE(own);
  EXPECT_EQ(own.error, ENOENT);
  EXPECT_FALSE(fs::exists(dir / "run"));
}

}  // namespace
}  // namespace qv
