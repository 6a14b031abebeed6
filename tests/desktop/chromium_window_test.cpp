// The real window host on headless Chromium: every application window is an
// app window showing only its page, and the window group's questions and the
// clipboard are answered through the page's bridge as a page calls them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "chromium_host/builtin_commands.h"
#include "chromium_host/chromium_host.h"
#include "chromium_pages.h"
#include "context/context_thread.h"
#include "devtools/chromium.h"
#include "json/write.h"
#include "runtime/main_thread.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "text/base64.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Width and height from a PNG's header.
std::pair<int, int> png_size(const std::string& png) {
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
  return {be32(16), be32(20)};
}

class ChromiumWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!devtools::find_chromium()) return;
    dir_ = new test::TempDir();
    host_ = new ChromiumHost(context::build_startup_context(),
                             {.profile_dir = *dir_ / "profile",
                              .cache_dir = *dir_ / "cache",
                              .headless = true,
                              .as_root = ::geteuid() == 0,
                              .program = std::nullopt,
                              .page_hook_script = std::nullopt});
    loop_ = new std::thread([] { main_thread().run(); });
    host_->start();
    // A later window is opened by one that shows the application, as when
    // the user opens a folder.
    for (const WindowSpec& spec : {test::window_spec("main", "Quorvalent", 900, 700),
                                   test::window_spec("workspace-1", "proj — Quorvalent", 640, 480)}) {
      if (const auto failure = host_->create_window(spec)) ADD_FAILURE() << *failure;
      if (!wait_for_page(spec.label)) ADD_FAILURE() << "no page in " << spec.label;
    }
  }
  static void TearDownTestSuite() {
    if (!host_) return;
    host_->shutdown();
    main_thread().quit();
    loop_->join();
    delete loop_;
    delete host_;
    delete dir_;
    host_ = nullptr;
  }

  void SetUp() override {
    if (!host_) {
      if (test::running_in_ci()) FAIL() << "chromium is not installed (scripts/install-deps installs it)";
      GTEST_SKIP() << "chromium is not installed";
    }
    for (const char* label : {"main", "workspace-1"}) ASSERT_TRUE(wait_for_page(label)) << label;
  }

  static bool wait_for_page(std::string_view label) { return test::wait_for_app_page(*host_, label); }
  static Json page_value(std::string_view label, const std::string& expression) {
    return test::page_value(*host_, label, expression);
  }
  static Json invoke(std::string_view label, std::string_view command, const Json& args = Json::object()) {
    return test::page_invoke(*host_, label, command, args);
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline ChromiumHost* host_ = nullptr;
  static inline std::thread* loop_ = nullptr;
};

TEST_F(ChromiumWindows, EveryWindowIsAnAppWindowShowingOnlyItsPage) {
  const struct {
    const char* label;
    const char* title;
    int width;
    int height;
  } cases[] = {{"main", "Quorvalent", 900, 700}, {"workspace-1", "proj — Quorvalent", 640, 480}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto session = host_->window_session(c.label);
    ASSERT_TRUE(session);
    devtools::Connection& cdp = host_->devtools();
    const Json window = cdp.call("Browser.getWindowForTarget", Json::object(), *session);
    const Json& bounds = window["bounds"];
    EXPECT_EQ(bounds["width"], c.width);
    EXPECT_EQ(bounds["height"], c.height);
    // An app window: the page is shown standalone, and its viewport takes
    // the whole window, with no rows for a tab strip or an address bar. As
    // root the browser runs without its sandbox and says so in a notice
    // above the page, which the host leaves in place.
    EXPECT_EQ(page_value(c.label, "matchMedia('(display-mode: standalone)').matches"), true);
    const Json shot = cdp.call("Page.captureScreenshot", {{"format", "png"}}, *session);
    const auto [shot_width, shot_height] = png_size(text::base64_decode(shot.value("data", "")).value_or(""));
    EXPECT_EQ(page_value(c.label, "innerWidth"), c.width);
    EXPECT_EQ(shot_width, c.width);
    if (::geteuid() != 0) {
      EXPECT_EQ(page_value(c.label, "innerHeight"), c.height);
      EXPECT_EQ(shot_height, c.height);
    }
    // Going back leads nowhere: the entries before the application's page
    // are gone once it is ready.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (page_value(c.label, "history.length") != 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(page_value(c.label, "history.length"), 1);
    // The window shows the page's title.
    const Json info = cdp.call("Target.getTargetInfo", Json::object(), *session)["targetInfo"];
    EXPECT_EQ(info["title"], c.title);
    EXPECT_EQ(invoke(c.label, "plugin:window|title"), (Json{{"ok", c.title}}));
  }
  // A browser window would bring its address bar's pop-ups as targets.
  // Held here: a loop over a member of the answer itself would read it after
  // the answer is gone.
  const Json targets = host_->devtools().call("Target.getTargets");
  for (const Json& target : targets["targetInfos"]) {
    EXPECT_NE(target.value("type", ""), "browser_ui") << target.dump();
    if (target.value("type", "") == "page") {
      EXPECT_EQ(target.value("url", ""), "http://quorvalent.localhost/index.html") << target.dump();
    }
  }
}

TEST_F(ChromiumWindows, ThemeFollowsTheDesktopsColourScheme) {
  const auto session = host_->window_session("main");
  ASSERT_TRUE(session);
  for (const char* scheme : {"dark", "light"}) {
    host_->devtools().call("Emulation.setEmulatedMedia",
                           {{"features", Json::array({{{"name", "prefers-color-scheme"}, {"value", scheme}}})}}, *session);
    EXPECT_EQ(invoke("main", "plugin:window|theme"), (Json{{"ok", scheme}}));
  }
  host_->devtools().call("Emulation.setEmulatedMedia", {{"features", Json::array()}}, *session);
}

TEST_F(ChromiumWindows, MonitorsComeFromTheBrowsersScreens) {
  const Json screen = page_value("main", "[screen.width, screen.height, devicePixelRatio]");
  ASSERT_TRUE(screen.is_array());
  const double scale = screen[2].get<double>();
  const Json all = invoke("main", "plugin:window|available_monitors");
  ASSERT_TRUE(all.contains("ok")) << all.dump();
  ASSERT_EQ(all["ok"].size(), 1u) << all.dump();
  const Json& monitor = all["ok"][0];
  EXPECT_EQ(monitor["size"]["width"], std::lround(screen[0].get<double>() * scale));
  EXPECT_EQ(monitor["size"]["height"], std::lround(screen[1].get<double>() * scale));
  EXPECT_EQ(monitor["scaleFactor"], scale);
  for (const char* label : {"main", "workspace-1"}) {
    EXPECT_EQ(invoke(label, "plugin:window|current_monitor"), (Json{{"ok", monitor}})) << label;
    EXPECT_EQ(invoke(label, "plugin:window|primary_monitor"), (Json{{"ok", monitor}})) << label;
  }
  const struct {
    Json args;
    Json answer;
  } points[] = {
      {{{"x", 0}, {"y", 0}}, {{"ok", monitor}}},
      {{{"x", -1}, {"y", 10}}, {{"ok", nullptr}}},
      {{{"x", 10}, {"y", "ten"}}, {{"error", "invalid args `y`: expected a number"}}},
  };
  for (const auto& p : points) EXPECT_EQ(invoke("main", "plugin:window|monitor_from_point", p.args), p.answer) << p.args;
}

TEST_F(ChromiumWindows, WindowQuestionsAnswerAsTheGroupsCallersExpect) {
  const struct {
    const char* command;
    Json answer;
  } cases[] = {
      {"plugin:window|start_dragging", {{"ok", nullptr}}},
      {"plugin:window|cursor_position", {{"error", "Command plugin:window|cursor_position not available on Linux"}}},
      {"plugin:menu|set_as_app_menu", {{"error", "Command plugin:menu|set_as_app_menu not available on Linux"}}},
      {"plugin:menu|set_as_window_menu", {{"error", "Command plugin:menu|set_as_window_menu not available on Linux"}}},
      {"plugin:window|outer_size", {{"ok", {{"width", 900}, {"height", 700}}}}},
      {"plugin:window|is_maximized", {{"ok", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke("main", c.command), c.answer) << c.command;
  const Json focused = invoke("main", "plugin:window|is_focused");
  ASSERT_TRUE(focused.contains("ok") && focused["ok"].is_boolean()) << focused.dump();
  EXPECT_EQ(focused["ok"], page_value("main", "document.hasFocus()"));
}

TEST_F(ChromiumWindows, ClipboardTextWrittenInOneWindowIsReadInAnother) {
  for (const std::string& text : std::vector<std::string>{"linha 1\nlinha 2 — ção ✓", " ", std::string(70000, 'x')}) {
    EXPECT_EQ(invoke("main", "plugin:clipboard-manager|write_text", {{"text", text}}), (Json{{"ok", nullptr}}));
    for (const char* label : {"main", "workspace-1"}) {
      host_->focus_window(label);
      EXPECT_EQ(invoke(label, "plugin:clipboard-manager|read_text"), (Json{{"ok", text}})) << label;
    }
  }
  EXPECT_EQ(invoke("main", "plugin:clipboard-manager|write_text", {{"text", 5}}),
            (Json{{"error", "invalid args `text`: expected a string"}}));
}

// Pure: which monitor holds a point, for two side by side.
TEST(MonitorFromPoint, PicksTheMonitorWhoseAreaHoldsThePoint) {
  auto monitor = [](int x, int y, int width, int height) {
    return Json{{"position", {{"x", x}, {"y", y}}}, {"size", {{"width", width}, {"height", height}}}};
  };
  const Json monitors = Json::array({monitor(0, 0, 1920, 1080), monitor(1920, -200, 2560, 1440)});
  const struct {
    double x, y;
    int index;
  } cases[] = {
      {0, 0, 0},        {1919.5, 1079, 0}, {1920, 0, 1},  {1920, -200, 1}, {4479, 1239, 1},
      {4480, 0, -1},    {-0.5, 10, -1},    {100, 1080, -1}, {2000, -201, -1},
  };
  for (const auto& c : cases) {
    const Json found = builtin_monitor_from_point(monitors, c.x, c.y);
    EXPECT_EQ(found, c.index < 0 ? Json(nullptr) : monitors[static_cast<std::size_t>(c.index)]) << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace qv
