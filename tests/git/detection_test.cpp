#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "errors/app_error.h"
#include "git/detection.h"
#include "git_fixture.h"
#include "git/local_runner.h"
#include "local/local_paths.h"
#include "local/local_registry.h"
#include "ssh/known_hosts.h"
#include "ssh/session_registry.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class LocalDetection : public ::testing::Test {
 protected:
  LocalDetection()
      : git_{std::make_shared<AuthorizedLocalRoots>(),
             create_ssh_session_registry(load_known_hosts_store(store_.path()), performance_),
             std::make_shared<GitRootCache>(),
             {},
             std::make_shared<GitSnapshotGenerations>(),
             performance_} {}

  Place authorise(const fs::path& folder) {
    authorize_local_root(*git_.roots, folder.string());
    return Place::local(folder.string());
  }

  void expect_refused(const Place& target, std::string_view message) {
    try {
      locate_git_repository(git_, target);
      ADD_FAILURE() << "located";
    } catch (const AppError& error) {
      EXPECT_EQ(error, validation_error(message));
    }
  }

  test::TempDir store_;
  std::shared_ptr<PerformanceRecorder> performance_ = std::make_shared<PerformanceRecorder>();
  GitContext git_;
};

TEST_F(LocalDetection, TopLevelFolderIsLocatedInCanonicalForm) {
  test::FixtureRepo repo;
  repo.commit("a", "a", "a");
  fs::create_directory_symlink(repo.dir(), repo.scratch() / "link");
  const Place target = authorise(repo.scratch() / "link");
  const GitRepository located = locate_git_repository(git_, target);
  EXPECT_EQ(located->root(), test::canonical_text(repo.dir()));
  // A local target is worked on as given.
  const Place opened = open_git_repository(git_, repo.dir().string(), target);
  EXPECT_EQ(std::get<Place::Local>(opened.value).root, std::get<Place::Local>(target.value).root);
}

TEST_F(LocalDetection, RepositoryAboveTheAuthorisedFolderOrMetadataOutsideIsRefused) {
  test::FixtureRepo repo;
  repo.commit("sub/a", "a", "a");
  expect_refused(authorise(repo.dir() / "sub"),
                 "O repositório começa acima da pasta Local autorizada. Abra a raiz do repositório no workspace "
                 "Local.");

  repo.git({"worktree", "add", "-q", (repo.scratch() / "wt").string()});
  expect_refused(authorise(repo.scratch() / "wt"),
                 "Os metadados do repositório ficam fora da pasta Local autorizada. Linked worktrees e submódulos "
                 "externos não são suportados neste workspace.");
}

// With calls ahead the lookup answers as without: the calls serve a folder
// that is its repository's root (the counter shows git ran once for the
// first call), and every refusal is the same.
TEST_F(LocalDetection, CallsAheadServeOnlyTheRepositoryRootedAtTheFolder) {
  test::FixtureRepo repo;
  repo.commit("sub/a", "a", "a");
  const auto counter = repo.scratch() / "runs";
  const std::vector<std::string> counted = {
      "-c", "alias.count=!echo x >> '" + counter.string() + "'; wc -l < '" + counter.string() + "'", "count"};
  const GitCallsAhead ahead = [&](const fs::path& folder) {
    EXPECT_TRUE(fs::exists(folder / ".git")) << folder;
    return std::vector<std::vector<std::string>>{counted};
  };
  const GitRepository located = locate_git_repository(git_, authorise(repo.dir()), ahead);
  EXPECT_EQ(located->root(), test::canonical_text(repo.dir()));
  EXPECT_EQ(located->run(counted, kGitCommandWait).stdout_bytes, "1\n");
  EXPECT_EQ(located->run(counted, kGitCommandWait).stdout_bytes, "2\n");

  // A folder whose .git folder is no repository lies in the one above it.
  fs::create_directories(repo.dir() / "sub" / ".git");
  repo.git({"worktree", "add", "-q", (repo.scratch() / "wt").string()});
  for (const fs::path& folder : {repo.dir() / "sub", repo.scratch() / "wt"}) {
    const Place target = authorise(folder);
    AppError without = validation_error("");
    AppError with = validation_error("");
    try {
      locate_git_repository(git_, target);
    } catch (const AppError& error) {
      without = error;
    }
    try {
      locate_git_repository(git_, target, ahead);
    } catch (const AppError& error) {
      with = error;
    }
    EXPECT_FALSE(without.message.empty()) << folder;
    EXPECT_EQ(with, without) << folder;
  }
}

TEST_F(LocalDetection, FolderOutsideAnyRepository) {
  test::TempDir plain;
  const Place target = authorise(plain.path());
  expect_refused(target, "Esta pasta não contém um repositório Git.");
  const auto executor = create_git_executor(git_, target);
  EXPECT_EQ(detect_repository_root(git_, *executor, executor->root(), target), nullptr);
}

TEST_F(LocalDetection, OtherGitFailuresKeepGitsOwnDetail) {
  test::FixtureRepo repo;
  repo.write(".git/config", "[core]\n\tbare = maybe\n");
  try {
    locate_git_repository(git_, authorise(repo.dir()));
    FAIL();
  } catch (const AppError& error) {
    EXPECT_TRUE(error.message.starts_with("Não foi possível localizar a raiz do repositório: fatal: "))
        << error.message;
  }
}

TEST_F(LocalDetection, UnauthorisedRootIsRefusedBeforeGitRuns) {
  test::FixtureRepo repo;
  try {
    create_git_executor(git_, Place::local(repo.dir().string()));
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::PermissionDenied);
  }
}

TEST(RemoteGitPaths, Normalisation) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"/", "/"},
      {"/srv//repo/./a/../b/", "/srv/repo/b"},
      {"/..", std::nullopt},
      {"/a/../..", std::nullopt},
      {"srv/repo", std::nullopt},
      {"", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/a\nb", std::nullopt},
      {std::string("/a") + '\0', std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.expected) {
      EXPECT_EQ(validate_remote_git_root(c.input), *c.expected);
    } else {
      EXPECT_THROW(validate_remote_git_root(c.input), AppError) << c.input;
    }
  }
}

TEST(RemoteGitPaths, Containment) {
  EXPECT_TRUE(remote_path_is_within("/srv/app/", "/srv/app"));
  EXPECT_TRUE(remote_path_is_within("/srv/app", "/srv/app/x"));
  EXPECT_FALSE(remote_path_is_within("/srv/app", "/srv/app2"));
  EXPECT_FALSE(remote_path_is_within("/srv/app", "/srv"));
  EXPECT_FALSE(remote_path_is_within("/srv/App", "/srv/app/x"));
  EXPECT_TRUE(remote_path_is_within("/", "/anything"));
  EXPECT_TRUE(remote_path_is_within("///", "/x"));
}

TEST(GitRootCacheBound, FullCacheDropsOneEntryForANewKeyOnly) {
  GitRootCache cache;
  for (std::size_t i = 0; i < GitRootCache::kCapacity; ++i) {
    cache.store(Place::ssh_profile(WindowProfileKey{"main", "p"}, "/f" + std::to_string(i)), {"s", "/r", "/a"});
  }
  EXPECT_EQ(cache.size(), 128u);
  cache.store(Place::ssh_profile(WindowProfileKey{"main", "p"}, "/f7"), {"s2", "/r2", "/a"});
  EXPECT_EQ(cache.size(), 128u);
  EXPECT_EQ(cache.find(Place::ssh_profile(WindowProfileKey{"main", "p"}, "/f7"))->session_id, "s2");
  for (std::size_t i = 0; i < GitRootCache::kCapacity; ++i) {
    EXPECT_TRUE(cache.find(Place::ssh_profile(WindowProfileKey{"main", "p"}, "/f" + std::to_string(i)))) << i;
  }
  cache.store(Place::ssh_profile(WindowProfileKey{"main", "p"}, "/new"), {"s", "/r", "/a"});
  EXPECT_EQ(cache.size(), 128u);
  EXPECT_TRUE(cache.find(Place::ssh_profile(WindowProfileKey{"main", "p"}, "/new")));
  // The window, the profile and the folder are each a part of the key.
  for (const Place& other : {Place::ssh_profile(WindowProfileKey{"other", "p"}, "/new"),
                             Place::ssh_profile(WindowProfileKey{"", "p"}, "/new"),
                             Place::ssh_profile(WindowProfileKey{"main", "p2"}, "/new"),
                             Place::ssh_profile(WindowProfileKey{"main", "p"}, "/new/")}) {
    const Place::Ssh& ssh = *other.as_ssh();
    EXPECT_FALSE(cache.find(other)) << ssh.window << " " << ssh.connection << " " << ssh.path;
  }
}

TEST(SshTargetPaths, BlankRelativeOrNulPathsAreRefused) {
  test::TempDir store;
  const auto performance = std::make_shared<PerformanceRecorder>();
  const GitContext git{std::make_shared<AuthorizedLocalRoots>(),
                       create_ssh_session_registry(load_known_hosts_store(store.path()), performance),
                       std::make_shared<GitRootCache>(),
                       {},
                       std::make_shared<GitSnapshotGenerations>(),
                       performance};
  for (const std::string& bad : {std::string("   "), std::string(" /srv"), std::string("srv"),
                                 std::string("/srv") + '\0' + "x"}) {
    try {
      create_git_executor(git, Place::ssh_profile("p", bad));
      ADD_FAILURE() << bad;
    } catch (const AppError& error) {
      EXPECT_EQ(error, validation_error("Caminho remoto Git inválido."));
    }
  }
  const auto executor = create_git_executor(git, Place::ssh_profile("p", "/srv/x "));
  EXPECT_EQ(executor->root(), "/srv/x ");
  // Without a connected session nothing is cached and the lookup misses.
  store_git_root_cache(git, "/srv", "/srv", Place::ssh_profile("p", "/srv"));
  EXPECT_EQ(git.root_cache->size(), 0u);
  EXPECT_EQ(lookup_git_root_cache(git, "/srv", Place::ssh_profile("p", "/srv")), nullptr);
}

}  // namespace
}  // namespace qv
