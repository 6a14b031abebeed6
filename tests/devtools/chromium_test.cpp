#include "devtools/chromium.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "support/env_override.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "text/base64.h"

namespace qv::devtools {
namespace {

using namespace std::chrono_literals;

bool has(const std::vector<std::string>& args, std::string_view arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

TEST(ChromiumArguments, SandboxStaysForAUserAndGoesOnlyForRoot) {
  LaunchOptions user{.user_data_dir = "/tmp/p"};
  const auto normal = chromium_arguments(user);
  EXPECT_TRUE(has(normal, "--remote-debugging-pipe"));
  EXPECT_TRUE(has(normal, "--user-data-dir=/tmp/p"));
  EXPECT_FALSE(has(normal, "--no-sandbox"));
  EXPECT_FALSE(has(normal, "--headless=new"));
  for (const auto& arg : normal) EXPECT_FALSE(arg.starts_with("--remote-debugging-port")) << arg;

  LaunchOptions root{.user_data_dir = "/tmp/p", .headless = true, .as_root = true};
  const auto ci = chromium_arguments(root);
  EXPECT_TRUE(has(ci, "--no-sandbox"));
  EXPECT_TRUE(has(ci, "--disable-gpu"));
  EXPECT_TRUE(has(ci, "--headless=new"));
}

TEST(ChromiumArguments, AppWindowAndClassReplaceTheWindowlessStart) {
  LaunchOptions windowless{.user_data_dir = "/tmp/p"};
  const auto plain = chromium_arguments(windowless);
  EXPECT_TRUE(has(plain, "--no-startup-window"));
  for (const auto& arg : plain) {
    EXPECT_FALSE(arg.starts_with("--app=") || arg.starts_with("--class=")) << arg;
  }

  LaunchOptions app{.user_data_dir = "/tmp/p",
                    .app_url = "http://app.localhost/#start",
                    .window_class = "com.example.app"};
  const auto args = chromium_arguments(app);
  EXPECT_TRUE(has(args, "--app=http://app.localhost/#start"));
  EXPECT_TRUE(has(args, "--class=com.example.app"));
  // A window-less start would leave the app window out.
  EXPECT_FALSE(has(args, "--no-startup-window"));
}

// The real browser: a page served through request interception calls back
// through a binding, all over the pipe.
TEST(ChromiumPipe, ServesAPageAndReceivesABindingCall) {
  if (!find_chromium()) {
    if (test::running_in_ci()) FAIL() << "chromium is not installed";
    GTEST_SKIP() << "chromium is not installed";
  }
  test::TempDir profile;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;
  auto browser = BrowserProcess::launch(
      {.user_data_dir = profile.path(), .headless = true, .as_root = ::geteuid() == 0},
      [&](const Event& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
        changed.notify_all();
      },
      {});
  Connection& cdp = browser->connection();
  EXPECT_TRUE(cdp.call("Browser.getVersion")["product"].get<std::string>().starts_with("Chrome/"));
  cdp.call("Fetch.enable", {{"patterns", Json::array({{{"urlPattern", "http://pipe-test.localhost/*"}}})}});
  cdp.call("Target.setAutoAttach", {{"autoAttach", true},
                                   {"waitForDebuggerOnStart", true},
                                   {"flatten", true},
                                   {"filter", Json::array({{{"type", "page"}, {"exclude", false}}})}});
  cdp.call("Target.createTarget", {{"url", "http://pipe-test.localhost/"}, {"newWindow", true}});

  auto wait_event = [&](std::string_view method) -> Event {
    std::unique_lock lock(mutex);
    Event found;
    const bool seen = changed.wait_for(lock, 20s, [&] {
      for (auto it = events.begin(); it != events.end(); ++it) {
        if (it->method == method) {
          found = *it;
          events.erase(it);
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "no " << method;
    return found;
  };

  const Event attached = wait_event("Target.attachedToTarget");
  const std::string session = attached.params["sessionId"];
  cdp.call("Runtime.enable", Json::object(), session);
  cdp.call("Runtime.addBinding", {{"name", "pipeTest"}}, session);
  cdp.call("Runtime.runIfWaitingForDebugger", Json::object(), session);
  const Event paused = wait_event("Fetch.requestPaused");
  const std::string page = "<script>pipeTest('from the page')</script>";
  cdp.call("Fetch.fulfillRequest", {{"requestId", paused.params["requestId"]},
                                    {"responseCode", 200},
                                    {"responseHeaders", Json::array({{{"name", "Content-Type"}, {"value", "text/html"}}})},
                                    {"body", text::base64_encode(page)}});
  const Event called = wait_event("Runtime.bindingCalled");
  EXPECT_EQ(called.session_id, session);
  EXPECT_EQ(called.params["payload"], "from the page");
  browser->close();
}

// The entries of `folder`, by name.
std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Chromium keeps its singleton socket in a folder of its temporary folder
// (org.chromium.Chromium.XXXXXX) and leaves it there when it is killed. The
// browser's temporary files go in a folder of its own, which goes with it:
// after its end, nothing of it is left in the temporary folder this process
// names, whether it was closed or dropped (killed) while running. A profile
// so deep that the socket's address would not fit in its own folder has its
// temporary folder in the user's runtime folder, and still starts without
// one.
TEST(ChromiumTemporaryFiles, NothingIsLeftInTheUsersTemporaryFolder) {
  if (!find_chromium()) {
    if (test::running_in_ci()) FAIL() << "chromium is not installed";
    GTEST_SKIP() << "chromium is not installed";
  }
  struct Case {
    const char* name;
    bool deep;
    bool runtime;
    bool closed;
  };
  const Case cases[] = {
      {"closed", false, true, true},
      {"dropped", false, true, false},
      {"deep profile, dropped", true, true, false},
      {"deep profile without a runtime folder, closed", true, false, true},
  };
  for (const Case& c : cases) {
    test::TempDir base;
    test::TempDir users_tmp;
    test::TempDir runtime;
    const test::EnvOverride tmpdir("TMPDIR", users_tmp.path().string());
    std::optional<test::EnvOverride> runtime_dir;
    if (c.runtime) runtime_dir.emplace("XDG_RUNTIME_DIR", runtime.path().string());
    const std::filesystem::path profile = c.deep ? base.path() / std::string(100, 'p') : base.path();
    if (c.deep) {
      const std::optional<std::filesystem::path> runtime_folder =
          c.runtime ? std::optional(runtime.path() / "com.quorvalent.app") : std::nullopt;
      const auto temp = browser_temp_dir(profile, runtime_folder);
      EXPECT_EQ(temp.has_value(), c.runtime) << c.name;
      if (temp) EXPECT_EQ(temp->parent_path(), *runtime_folder) << c.name;
    }
    auto browser = BrowserProcess::launch({.user_data_dir = profile, .headless = true, .as_root = ::geteuid() == 0},
                                          [](const Event&) {}, {});
    // Once the browser answers, its singleton is in place.
    EXPECT_TRUE(browser->connection().call("Browser.getVersion")["product"].get<std::string>().starts_with("Chrome/"))
        << c.name;
    if (c.closed) browser->close();
    browser.reset();
    if (c.runtime) {
      EXPECT_EQ(entries_of(users_tmp.path()), std::vector<std::string>{}) << c.name;
      if (c.deep) EXPECT_EQ(entries_of(runtime.path() / "com.quorvalent.app"), std::vector<std::string>{}) << c.name;
    }
  }
}

}  // namespace
}  // namespace qv::devtools
