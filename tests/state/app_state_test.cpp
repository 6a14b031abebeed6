#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/application.h"
#include "browser/engine.h"
#include "errors/app_error.h"
#include "git/detection.h"
#include "local/local_registry.h"
#include "logging/log.h"
#include "platform/fake_host.h"
#include "profiles/profile_store.h"
#include "remote_search/remote_engine.h"
#include "runtime/keyed_locks.h"
#include "runtime/sync.h"
#include "sftp/save.h"
#include "sftp_transfer/transfers.h"
#include "state/app_state.h"
#include "support/temp_dir.h"
#include "workspace_search/registry.h"

namespace qv {
namespace {

TEST(LoadAppState, FirstStartCreatesTheDataFolder) {
  test::TempDir dir;
  const std::filesystem::path data = dir / "nested" / "com.quorvalent.app";
  const AppState state = load_application_state(data);
  EXPECT_TRUE(std::filesystem::is_directory(data));
  ASSERT_TRUE(state.get<GitMutationLock>());
  std::unique_lock writer(*state.get<GitMutationLock>());
  EXPECT_FALSE(state.get<GitMutationLock>()->try_lock_shared());
}

TEST(LoadAppState, UnusableStoreEndsStartUp) {
  test::TempDir dir;
  test::write_file(dir / "known_hosts.json", "[");
  EXPECT_THROW(load_application_state(dir.path()), AppError);
}

TEST(LoadAppState, TwoApplicationsShareNoState) {
  test::TempDir first_dir, second_dir;
  const AppState first = load_application_state(first_dir.path());
  const AppState second = load_application_state(second_dir.path());

  // A transfer, a search, an engine choice, a detected repository root and a
  // save in one application are unknown to the other.
  const CancellationToken token = first.get<TransferRegistry>()->add("t1", "main");
  EXPECT_FALSE(second.get<TransferRegistry>()->cancel("t1", "main"));
  EXPECT_TRUE(first.get<TransferRegistry>()->cancel("t1", "main"));
  EXPECT_TRUE(token.is_cancelled());

  const SearchRegistration search = first.get<WorkspaceSearchRegistry>()->add("r1");
  EXPECT_FALSE(second.get<WorkspaceSearchRegistry>()->cancel("r1"));
  EXPECT_FALSE(search.token.is_cancelled());

  remember_remote_engine(*first.get<RemoteEngineCache>(), WindowProfileKey{"main", "p"}, "s1", "/srv",
                         RemoteSearchEngine::Ripgrep);
  EXPECT_FALSE(cached_remote_engine(*second.get<RemoteEngineCache>(), WindowProfileKey{"main", "p"}, "s1", "/srv"));

  first.get<GitRootCache>()->store(Place::ssh_profile(WindowProfileKey{"main", "p"}, "/srv"), {"s1", "/srv", "/srv"});
  EXPECT_EQ(second.get<GitRootCache>()->size(), 0u);

  const KeyedLocks::Held held = first.get<RemoteSaveLocks>()->lock("/srv/a.txt");
  const KeyedLocks::Held local = first.get<LocalRegistry>()->saves->lock("/home/a.txt");
  EXPECT_EQ(second.get<RemoteSaveLocks>()->live_keys(), 0u);
  EXPECT_EQ(second.get<LocalRegistry>()->saves->live_keys(), 0u);
}

// The browser needs the host its windows open on: state loaded without one
// (by a tool) has no browser and leaves no profile folder behind.
TEST(LoadAppState, TheBrowserIsBuiltOnlyForAnApplicationOnAHost) {
  test::TempDir dir;
  {
    const AppState state = load_application_state(dir.path());
    EXPECT_FALSE(state.get<browser::BrowserEngine>());
    EXPECT_FALSE(std::filesystem::exists(dir / "browser-profile"));
  }
  FakeHost host;
  const AppState state = load_app_state(dir.path(), linked_state_steps(), nullptr, &host);
  ASSERT_TRUE(state.get<browser::BrowserEngine>());
  EXPECT_FALSE(state.get<browser::BrowserEngine>()->browser_running());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "browser-profile"));
}

TEST(LoadAppState, CopiesShareTheirHandles) {
  test::TempDir dir;
  const AppState state = load_application_state(dir.path());
  const AppState copy = state;
  EXPECT_EQ(copy.get<GitMutationLock>().get(), state.get<GitMutationLock>().get());
}

// Handles that write down when they go, to see the order of release.
struct Released {
  static std::vector<std::string>& log() {
    static std::vector<std::string> entries;
    return entries;
  }
};
struct Traced {
  explicit Traced(std::string name) : name(std::move(name)) {}
  ~Traced() { Released::log().push_back(name); }
  std::string name;
};
struct First {
  using Handle = Traced;
};
struct Second {
  using Handle = Traced;
};
struct Third {
  using Handle = Traced;
};

void build_first(StateBuild& build) { build.state.set<First>(std::make_shared<Traced>("first")); }
// Built from the first, which it reads through the state.
void build_second(StateBuild& build) {
  ASSERT_TRUE(build.state.get<First>());
  build.state.set<Second>(std::make_shared<Traced>("second from " + build.state.get<First>()->name));
}
void build_third(StateBuild& build) { build.state.set<Third>(std::make_shared<Traced>("third")); }
void fail(StateBuild&) { throw AppError(AppErrorKind::Validation, "armazenamento ilegível"); }
void fail_again(StateBuild&) { throw AppError(AppErrorKind::Validation, "segunda falha"); }

TEST(LoadAppState, StepsRunByPositionAndReleaseInReverse) {
  test::TempDir dir;
  Released::log().clear();
  // Listed out of order, as areas declare them apart.
  const StateStep steps[] = {{30, build_third}, {10, build_first}, {20, build_second}};
  {
    const AppState state = load_app_state(dir.path(), steps);
    EXPECT_EQ(state.get<Second>()->name, "second from first");
    EXPECT_EQ(state.get<Third>()->name, "third");
    EXPECT_TRUE(Released::log().empty());
  }
  EXPECT_EQ(Released::log(), (std::vector<std::string>{"third", "second from first", "first"}));
}

TEST(LoadAppState, FirstFailureReleasesWhatWasBuilt) {
  test::TempDir dir;
  Released::log().clear();
  const StateStep steps[] = {{10, build_first}, {20, build_second}, {25, fail}, {30, build_third}, {40, fail_again}};
  try {
    (void)load_app_state(dir.path(), steps);
    FAIL() << "no failure";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message, "armazenamento ilegível");
    // Everything built so far is gone by the time the failure is seen.
    EXPECT_EQ(Released::log(), (std::vector<std::string>{"second from first", "first"}));
  }
}

TEST(AppStateHandles, KeysOfOneClassAreApartAndCopiesSetTheirOwn) {
  AppState state;
  EXPECT_FALSE(state.get<First>());
  state.set<First>(std::make_shared<Traced>("a"));
  state.set<Second>(std::make_shared<Traced>("b"));
  EXPECT_EQ(state.get<First>()->name, "a");
  EXPECT_EQ(state.get<Second>()->name, "b");
  EXPECT_FALSE(state.get<Third>());

  AppState copy = state;
  copy.set<First>(std::make_shared<Traced>("c"));
  EXPECT_EQ(state.get<First>()->name, "a");
  EXPECT_EQ(copy.get<First>()->name, "c");
  EXPECT_EQ(copy.get<Second>().get(), state.get<Second>().get());
}

TEST(AppStateHandles, RequireNamesTheMissingHandle) {
  AppState state;
  log::Capture capture;
  try {
    (void)state.require<First>("primeiro não inicializado");
    FAIL() << "no failure";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Internal);
  }
  const auto logged = capture.with_message("erro interno");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].field("detail"), "primeiro não inicializado");
  state.set<First>(std::make_shared<Traced>("a"));
  EXPECT_EQ(state.require<First>("primeiro não inicializado").name, "a");
}

TEST(LoadAppState, AnApplicationWithoutItsCredentialStoreKeepsSecretsApart) {
  test::TempDir first_dir, second_dir;
  const AppState first = load_application_state(first_dir.path());
  const AppState second = load_application_state(second_dir.path());
  ASSERT_TRUE(first.get<ProfileStore>() && second.get<ProfileStore>());
  EXPECT_NE(first.get<ProfileStore>()->credentials_handle().get(),
            second.get<ProfileStore>()->credentials_handle().get());
}

}  // namespace
}  // namespace qv
