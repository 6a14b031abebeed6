#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "errors/app_error.h"
#include "git/detection.h"
#include "local/local_registry.h"
#include "remote_search/remote_engine.h"
#include "runtime/keyed_locks.h"
#include "runtime/sync.h"
#include "sftp_transfer/transfers.h"
#include "state/app_state.h"
#include "support/temp_dir.h"
#include "workspace_search/registry.h"

namespace qv {
namespace {

TEST(LoadAppState, FirstStartCreatesTheDataFolder) {
  test::TempDir dir;
  const std::filesystem::path data = dir / "nested" / "com.quorvalent.app";
  const AppState state = load_app_state(data);
  EXPECT_TRUE(std::filesystem::is_directory(data));
  ASSERT_TRUE(state.git_mutation_lock);
  std::unique_lock writer(*state.git_mutation_lock);
  EXPECT_FALSE(state.git_mutation_lock->try_lock_shared());
}

TEST(LoadAppState, UnusableStoreEndsStartUp) {
  test::TempDir dir;
  test::write_file(dir / "known_hosts.json", "[");
  EXPECT_THROW(load_app_state(dir.path()), AppError);
}

TEST(LoadAppState, TwoApplicationsShareNoState) {
  test::TempDir first_dir, second_dir;
  const AppState first = load_app_state(first_dir.path());
  const AppState second = load_app_state(second_dir.path());

  // A transfer, a search, an engine choice, a detected repository root and a
  // save in one application are unknown to the other.
  const CancellationToken token = first.transfers->add("t1", "main");
  EXPECT_FALSE(second.transfers->cancel("t1", "main"));
  EXPECT_TRUE(first.transfers->cancel("t1", "main"));
  EXPECT_TRUE(token.is_cancelled());

  const SearchRegistration search = first.searches->add("r1");
  EXPECT_FALSE(second.searches->cancel("r1"));
  EXPECT_FALSE(search.token.is_cancelled());

  remember_remote_engine(*first.remote_engines, WindowProfileKey{"main", "p"}, "s1", "/srv", RemoteSearchEngine::Ripgrep);
  EXPECT_FALSE(cached_remote_engine(*second.remote_engines, WindowProfileKey{"main", "p"}, "s1", "/srv"));

  first.git_roots->store(Place::ssh_profile(WindowProfileKey{"main", "p"}, "/srv"), {"s1", "/srv", "/srv"});
  EXPECT_EQ(second.git_roots->size(), 0u);

  const KeyedLocks::Held held = first.remote_saves->lock("/srv/a.txt");
  const KeyedLocks::Held local = first.local->saves->lock("/home/a.txt");
  EXPECT_EQ(second.remote_saves->live_keys(), 0u);
  EXPECT_EQ(second.local->saves->live_keys(), 0u);
}

TEST(LoadAppState, CopiesShareTheirHandles) {
  test::TempDir dir;
  const AppState state = load_app_state(dir.path());
  const AppState copy = state;
  EXPECT_EQ(copy.git_mutation_lock.get(), state.git_mutation_lock.get());
}

}  // namespace
}  // namespace qv
