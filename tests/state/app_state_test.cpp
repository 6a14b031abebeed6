#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "errors/app_error.h"
#include "runtime/sync.h"
#include "state/app_state.h"
#include "support/temp_dir.h"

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

TEST(LoadAppState, CopiesShareTheirHandles) {
  test::TempDir dir;
  const AppState state = load_app_state(dir.path());
  const AppState copy = state;
  EXPECT_EQ(copy.git_mutation_lock.get(), state.git_mutation_lock.get());
}

}  // namespace
}  // namespace qv
