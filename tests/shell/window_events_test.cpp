#include <gtest/gtest.h>

#include "errors/error_mapping.h"
#include "logging/log.h"
#include "runtime/waits.h"
#include "shell_fixture.h"

namespace qv {
namespace {

class WindowEventsTest : public test::ShellFixture {
 protected:
  void SetUp() override {
    setup();
    host_.open_window("workspace-a");
    insert_window_context(*app_.windows, WindowContext{"workspace-a", "s", false, std::nullopt, std::nullopt, std::nullopt});
  }

  // Runs the detached clean-up to its end.
  void drain() { task_pool().wait_idle(); }
};

TEST_F(WindowEventsTest, BrowserWindowsAreToldApartByTheirPrefix) {
  const std::pair<std::string_view, bool> labels[] = {
      {"browser-", true}, {"browser-1234", true}, {"browser", false}, {"Browser-x", false}, {"main", false}};
  for (const auto& [label, browser] : labels) EXPECT_EQ(is_browser_window(label), browser) << label;
}

TEST_F(WindowEventsTest, CloseRequestBringsTheWindowToFrontAndDoesNotPreventTheClose) {
  host_.minimize_window("workspace-a");
  bool prevented = false;
  WindowEvent request{WindowEvent::Kind::CloseRequested};
  request.prevent_close = [&] { prevented = true; };
  on_main([&] { handle_window_event(app_, "workspace-a", request); });
  EXPECT_FALSE(prevented);
  const auto state = host_.window_state("workspace-a");
  EXPECT_FALSE(state->minimized);
  EXPECT_TRUE(state->focused);
}

TEST_F(WindowEventsTest, DestroyedWindowReleasesInOrderAndFailuresDoNotStopLaterSteps) {
  std::vector<std::string> trail;
  std::mutex mutex;
  auto step = [&](std::string name, bool fail) {
    return [&, name, fail](App&, const std::string& label) {
      {
        std::lock_guard lock(mutex);
        trail.push_back(name + ":" + label);
      }
      if (fail) throw internal_error("falhou");
    };
  };
  // Registered out of order on purpose: the stage decides the order, and
  // within a stage the order of declaration.
  app_.add_window_release(WindowReleaseStage::AgentState, step("agent", false));
  app_.add_window_release(WindowReleaseStage::AfterSessions, step("db", false));
  app_.add_window_release(WindowReleaseStage::Sessions, step("ssh", true));
  app_.add_window_release(WindowReleaseStage::BeforeSessions, step("forwards", true));
  app_.add_window_release(WindowReleaseStage::Immediate,
                          [](App&, const std::string&) { throw validation_error("terminal preso"); });

  log::Capture capture;
  on_main([&] { host_.close_window("workspace-a"); });
  drain();

  EXPECT_EQ(trail, (std::vector<std::string>{"forwards:workspace-a", "ssh:workspace-a", "db:workspace-a",
                                             "agent:workspace-a"}));
  EXPECT_FALSE(find_window_context(*app_.windows, "workspace-a"));
  EXPECT_TRUE(find_window_context(*app_.windows, "main"));
  const auto warnings = capture.with_message("falha ao limpar terminais locais da janela");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].field("window_label"), "workspace-a");
  EXPECT_EQ(*warnings[0].field("error"), "terminal preso");
}

TEST_F(WindowEventsTest, WindowWithoutRecordStillRunsItsCleanUp) {
  int released = 0;
  app_.add_window_release(WindowReleaseStage::Sessions, [&](App&, const std::string&) { ++released; });
  host_.open_window("workspace-unknown");
  on_main([&] { host_.close_window("workspace-unknown"); });
  drain();
  EXPECT_EQ(released, 1);
}

TEST_F(WindowEventsTest, BrowserWindowEventsLeaveTheRegistryAlone) {
  host_.open_window("browser-1");
  on_main([&] { host_.close_window("browser-1"); });
  EXPECT_TRUE(find_window_context(*app_.windows, "workspace-a"));
  EXPECT_TRUE(find_window_context(*app_.windows, "main"));
}

}  // namespace
}  // namespace qv
