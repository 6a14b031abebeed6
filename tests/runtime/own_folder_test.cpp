// The application's folders, prepared the one way: made 0700, the user's own
// narrowed (also through a link of the user's that no one else can change),
// anything else at the name refused and left as it was.
#include "runtime/own_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/file_modes.h"
#include "support/path_swapper.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "support/unprivileged_user.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A real folder of the user's, made 0755 at `at`.
void make_users_folder(const fs::path& at) {
  fs::create_directories(at);
  ::chmod(at.c_str(), 0755);
}

TEST(OwnFolder, MadeOrNarrowedWhenTheUsersOwn) {
  test::TempDir dir;
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    // Where the folder really is, when the name is a link to it.
    const char* real = nullptr;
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
      // GNU stow folds the folder into a dotfiles folder with a relative link.
      {"a relative link of the user's into a dotfiles folder, as stow makes it", [](const fs::path& at) {
         make_users_folder(at.parent_path().parent_path() / "dotfiles" / "quorvalent" / "com.quorvalent.app");
         fs::create_directories(at.parent_path());
         fs::create_directory_symlink("../dotfiles/quorvalent/com.quorvalent.app", at);
       }, "../dotfiles/quorvalent/com.quorvalent.app"},
      {"a link of the user's to a folder on another disk, through a second link of the user's",
       [](const fs::path& at) {
         const fs::path disk = at.parent_path().parent_path() / "disk";
         make_users_folder(disk / "cache");
         fs::create_directory_symlink(disk, at.parent_path().parent_path() / "disk-link");
         fs::create_directories(at.parent_path());
         fs::create_directory_symlink(at.parent_path().parent_path() / "disk-link" / "cache", at);
       }, "../disk/cache"},
      {"a link of the user's in a shared 1777 home, where no one else can replace it", [](const fs::path& at) {
         make_users_folder(at.parent_path().parent_path() / "elsewhere");
         fs::create_directories(at.parent_path());
         ::chmod(at.parent_path().c_str(), 01777);
         fs::create_directory_symlink("../elsewhere", at);
       }, "../elsewhere"},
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
    if (c.real) {
      EXPECT_TRUE(fs::is_symlink(folder)) << "the link stays a link";
      EXPECT_TRUE(fs::is_directory(folder.parent_path() / c.real / "inside"));
    }
  }
}

// What is at the name and is not a folder of the user's, or a link of the
// user's that leads to one along names no one else can change, is refused
// with a message naming it, and neither it nor what a link leads to is
// changed.
TEST(OwnFolder, AnythingElseAtTheNameIsRefusedAndLeftAsItWas) {
  test::TempDir dir;
  const fs::path target = dir / "the user's folder";
  make_users_folder(target);
  const fs::path open_to_all = dir / "open to all";
  fs::create_directories(open_to_all);
  ::chmod(open_to_all.c_str(), 0777);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    int error;
    std::string message;
    // Where the folder stands inside the case's own folder ({home} in the
    // message).
    std::string below = "";
  };
  std::vector<Case> cases{
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(dir / "nowhere", at); }, ENOENT,
       "é um link simbólico para " + (dir / "nowhere").string() + ", que não existe"},
      {"a link to a file", [&](const fs::path& at) {
         test::write_file(dir / "a file", "x");
         fs::create_symlink(dir / "a file", at);
       }, ENOTDIR, "que não é uma pasta"},
      {"a file", [](const fs::path& at) { test::write_file(at, "x"); }, ENOTDIR, "não é uma pasta"},
      {"a link of the user's in a folder open to all, which anyone could have replaced",
       [&](const fs::path& at) {
         ::chmod(at.parent_path().c_str(), 0777);
         fs::create_directory_symlink(target, at);
       },
       EACCES, "que outros usuários podem alterar"},
      {"a link through a second link in a folder open to all", [&](const fs::path& at) {
         std::error_code ignored;
         fs::remove(open_to_all / "hop", ignored);
         fs::create_directory_symlink(target, open_to_all / "hop");
         fs::create_directory_symlink(open_to_all / "hop", at);
       }, EACCES, "que passa por " + open_to_all.string() + ", que outros usuários podem alterar"},
      {"a link through a folder open to all", [&](const fs::path& at) {
         make_users_folder(open_to_all / "inner");
         fs::create_directory_symlink(open_to_all / "inner", at);
       }, EACCES, "que passa por " + open_to_all.string()},
      {"a link that climbs out of its folder into one open to all", [&](const fs::path& at) {
         const fs::path up = at.parent_path().parent_path();
         make_users_folder(up / "dotfiles");
         ::chmod(up.c_str(), 0777);
         fs::create_directory_symlink("../dotfiles", at);
       }, EACCES, "que passa por {home}/up, que outros usuários podem alterar", "up/home"},
      {"a link in a loop", [&](const fs::path& at) { fs::create_directory_symlink(at, at); }, ELOOP,
       "que passa por links demais"},
  };
  const auto other = test::unprivileged_user();
  // Hands what is at `path` (a link itself, not what it leads to) to the
  // other user.
  const auto give = [other](const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), other->first, other->second), 0) << path;
  };
  if (other) {
    cases.push_back({"another user's folder, open to all, in a shared home",
                     [&](const fs::path& at) {
                       ::chmod(at.parent_path().c_str(), 01777);
                       fs::create_directory(at);
                       give(at);
                       ::chmod(at.c_str(), 0777);
                     },
                     EACCES, "não pertence a este usuário"});
    cases.push_back({"another user's link to a folder of the user's, in a shared home",
                     [&](const fs::path& at) {
                       ::chmod(at.parent_path().c_str(), 01777);
                       fs::create_directory_symlink(target, at);
                       give(at);
                     },
                     EACCES, "é um link simbólico de outro usuário"});
    cases.push_back({"a link of the user's in another user's folder", [&](const fs::path& at) {
                       give(at.parent_path());
                       fs::create_directory_symlink(target, at);
                     },
                     EACCES, "que outros usuários podem alterar"});
    cases.push_back({"a link of the user's to another user's folder", [&](const fs::path& at) {
                       const fs::path theirs = at.parent_path() / "theirs";
                       make_users_folder(theirs);
                       give(theirs);
                       fs::create_directory_symlink(theirs, at);
                     },
                     EACCES, "que não pertence a este usuário"});
  } else if (test::running_in_ci()) {
    ADD_FAILURE() << "another user's folder needs root";
  }
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = dir / std::to_string(++round);
    const fs::path folder = home / c.below / "com.quorvalent.app";
    fs::create_directories(folder.parent_path());
    c.make(folder);
    struct stat before {};
    ASSERT_EQ(::lstat(folder.c_str(), &before), 0);

    const OwnFolder own = prepare_own_folder(folder);
    EXPECT_FALSE(own);
    EXPECT_EQ(own.error, c.error);
    EXPECT_NE(own.failure.find(folder.string()), std::string::npos) << own.failure;
    std::string message = c.message;
    if (const std::size_t at = message.find("{home}"); at != std::string::npos) message.replace(at, 6, home.string());
    EXPECT_NE(own.failure.find(message), std::string::npos) << own.failure;
    struct stat after {};
    ASSERT_EQ(::lstat(folder.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(test::mode_of(target), 0755u) << "what a link leads to is not narrowed";
    EXPECT_TRUE(fs::is_empty(target));
    if (fs::is_directory(home / "theirs")) EXPECT_EQ(test::mode_of(home / "theirs"), 0755u);
  }
}

// A folder made inside the application's folder takes no link, not even one
// of the user's to a folder of the user's.
TEST(OwnFolder, AFolderInsideTakesNoLink) {
  test::TempDir dir;
  make_users_folder(dir / "elsewhere");
  const OwnFolder data = prepare_own_folder(dir / "data");
  ASSERT_TRUE(data) << data.failure;
  fs::create_directory_symlink(dir / "elsewhere", dir / "data" / "inside");
  const OwnFolder inside = prepare_own_folder_at(data.fd.get(), "inside", dir / "data" / "inside");
  EXPECT_FALSE(inside);
  EXPECT_EQ(inside.error, ELOOP);
  EXPECT_NE(inside.failure.find("é um link simbólico, não uma pasta deste usuário"), std::string::npos)
      << inside.failure;
  EXPECT_EQ(test::mode_of(dir / "elsewhere"), 0755u);
}

// The link is followed once, from the descriptors of what was checked: while
// a swapper exchanges it, as fast as it can, with a link to another user's
// folder, every call gives the user's own folder or refuses, and the other
// user's folder is never narrowed or opened for the user. Where anyone may
// exchange it (a folder open to all), every call refuses.
TEST(OwnFolder, ALinkSwappedWhileItIsFollowedNeverLeadsToAnotherUsersFolder) {
  const auto other = test::unprivileged_user();
  if (!other) {
    if (test::running_in_ci()) FAIL() << "another user's folder needs root";
    GTEST_SKIP() << "another user's folder needs root";
  }
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path mine = dir / "mine";
  const fs::path theirs = dir / "theirs";
  make_users_folder(mine);
  make_users_folder(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), other->first, other->second), 0);
  struct stat mine_info {};
  ASSERT_EQ(::stat(mine.c_str(), &mine_info), 0);
  const struct {
    const char* name;
    mode_t home_mode;
    bool swapped_by_other;
    bool may_succeed;
  } cases[] = {
      {"the user's home, the user exchanging the link", 0755, false, true},
      {"a folder open to all, the other user exchanging the link", 0777, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = dir / "home";
    std::error_code ignored;
    fs::remove_all(home, ignored);
    fs::create_directory(home);
    ::chmod(home.c_str(), c.home_mode);
    const fs::path folder = home / "com.quorvalent.app";
    const fs::path decoy = home / "decoy";
    fs::create_directory_symlink(mine, folder);
    fs::create_directory_symlink(theirs, decoy);
    if (c.swapped_by_other) ASSERT_EQ(::lchown(decoy.c_str(), other->first, other->second), 0);

    test::PathSwapper swapper;
    ASSERT_TRUE(swapper.start(folder, decoy, c.swapped_by_other ? other : std::nullopt));
    int used = 0;
    int refused = 0;
    for (int i = 0; i < 20000 && (i < 2000 || used == 0 || refused == 0 || swapper.swaps() < 100); ++i) {
      const OwnFolder own = prepare_own_folder(folder);
      if (!own) {
        ++refused;
        continue;
      }
      ++used;
      struct stat got {};
      ASSERT_EQ(::fstat(own.fd.get(), &got), 0);
      ASSERT_TRUE(got.st_dev == mine_info.st_dev && got.st_ino == mine_info.st_ino) << "led elsewhere";
    }
    EXPECT_TRUE(swapper.stop());
    EXPECT_GT(swapper.swaps(), 0u) << "the calls never met the swap";
    EXPECT_GT(refused, 0);
    if (c.may_succeed) {
      EXPECT_GT(used, 0);
    } else {
      EXPECT_EQ(used, 0);
    }
    EXPECT_EQ(test::mode_of(theirs), 0755u) << "the other user's folder was narrowed";
    EXPECT_TRUE(fs::is_empty(theirs));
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
