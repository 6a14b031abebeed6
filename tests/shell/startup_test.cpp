#include <gtest/gtest.h>

#include <cstdlib>

#include "app/application.h"
#include "browser/engine.h"
#include "errors/app_error.h"
#include "runtime/waits.h"
#include "shell_fixture.h"

namespace qv {
namespace {

TEST(StartupArguments, StartupPathIsTheFirstExistingNonOptionArgument) {
  test::TempDir dir;
  test::write_file(dir / "notes.md", "x");
  test::write_file(dir / "-dash", "x");
  const std::string folder = dir.path().string();
  const std::string file = (dir / "notes.md").string();
  const std::string missing = (dir / "missing").string();
  struct Case {
    std::vector<std::string> args;
    std::optional<OpenPath> expected;
  };
  const Case cases[] = {
      {{"app"}, std::nullopt},
      {{folder}, std::nullopt},  // the program path itself is never taken
      {{"app", "--reset-colors", folder}, OpenPath{folder, true}},
      {{"app", folder, "--reset-colors"}, OpenPath{folder, true}},
      {{"app", missing, file}, OpenPath{file, false}},
      {{"app", "", file, folder}, OpenPath{file, false}},
      {{"app", "-dash"}, std::nullopt},
  };
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());  // "-dash" exists relative to here
  for (const Case& c : cases) EXPECT_EQ(find_startup_open_path(c.args), c.expected);
  std::filesystem::current_path(cwd);
}

TEST(StartupArguments, ResetFlagIsTheWholeArgumentExactly) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"app", "--reset-colors"}, true},
      {{"--reset-colors"}, true},
      {{"app", "--reset-colors=1"}, false},
      {{"app", "--RESET-COLORS"}, false},
      {{"app", "-reset-colors"}, false},
      {{"app"}, false},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(has_reset_colors_flag(args), expected);
}

TEST(StartupArguments, SingleInstanceOffByTheVariablesMerePresence) {
  unsetenv(kDisableSingleInstanceVariable);
  EXPECT_TRUE(single_instance_enabled());
  EXPECT_EQ(startup_plugin_chain(true).front(), "single-instance");
  setenv(kDisableSingleInstanceVariable, "", 1);
  EXPECT_FALSE(single_instance_enabled());
  unsetenv(kDisableSingleInstanceVariable);
  EXPECT_EQ(startup_plugin_chain(false),
            (std::vector<std::string_view>{"navigation-guard", "process", "updater", "dialog", "clipboard-manager",
                                           "opener", "log"}));
}

class SetupTest : public test::ShellFixture {};

TEST_F(SetupTest, RegistersManagedStatesWithTheStartupPath) {
  setup({.startup_path = OpenPath{"/srv", true}});
  ASSERT_TRUE(app_.state && app_.windows && app_.pending_open_path && app_.state->get<browser::BrowserEngine>());
  const auto main = find_window_context(*app_.windows, "main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->open_path, (OpenPath{"/srv", true}));
  EXPECT_EQ(*app_.pending_open_path->path.lock(), (OpenPath{"/srv", true}));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "browser-profile"));
}

TEST_F(SetupTest, WithoutStartupPathBothHoldNone) {
  setup();
  EXPECT_FALSE(find_window_context(*app_.windows, "main")->open_path);
  EXPECT_FALSE(*app_.pending_open_path->path.lock());
}

TEST_F(SetupTest, MainWebviewLosesBrowserAcceleratorKeysShortlyAfterStartup) {
  override_wait("startup.accelerator_keys_delay", std::chrono::milliseconds(1));
  setup();
  // Run the loop until the deferred task has had its turn.
  main_thread().post_delayed(std::chrono::milliseconds(50), [] { main_thread().quit(); });
  main_thread().run();
  clear_wait_overrides();
  EXPECT_FALSE(host_.window_state("main")->accelerator_keys);
}

TEST(SetupLifetime, DelayedStartupStepOutlivingItsApplicationDoesNothing) {
  override_wait("startup.accelerator_keys_delay", std::chrono::milliseconds(1));
  test::TempDir dir;
  FakeHost host;
  host.open_window("main");
  {
    CommandTable table;
    table.add_state_steps(linked_state_steps());
    App app(host, std::move(table));
    setup_app(app, {.data_dir = dir.path()});
  }
  // The step comes due after its application is gone: it must not touch it.
  main_thread().post_delayed(std::chrono::milliseconds(50), [] { main_thread().quit(); });
  main_thread().run();
  clear_wait_overrides();
  EXPECT_TRUE(host.window_state("main")->accelerator_keys);
}

TEST_F(SetupTest, FailuresEndStartUp) {
  // The data folder cannot be created where a file stands.
  test::write_file(dir_ / "file", "x");
  EXPECT_THROW(setup({.data_dir = dir_ / "file" / "data"}), AppError);
  // A "browser-profile" entry that cannot become a folder.
  test::write_file(dir_ / "browser-profile", "x");
  EXPECT_THROW(setup(), AppError);
  EXPECT_FALSE(app_.windows);
}

// A link at the browser profile's name is not the user's own folder: start-up
// ends naming it, and the folder it leads to gets nothing of the browser's.
TEST_F(SetupTest, ALinkAsTheBrowserProfileEndsStartUp) {
  const test::TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), dir_ / "browser-profile");
  try {
    setup();
    ADD_FAILURE() << "start-up went on";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::PermissionDenied);
    EXPECT_NE(error.message.find((dir_ / "browser-profile").string()), std::string::npos) << error.message;
  }
  EXPECT_FALSE(app_.windows);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace qv
