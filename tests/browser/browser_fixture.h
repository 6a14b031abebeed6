// The whole application on the fake host with the browser's own headless
// Chromium, pages served on loopback by the test, and a main loop that runs
// while a call waits, since the browser's work happens there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "browser/engine.h"
#include "devtools/chromium.h"
#include "json/json.h"
#include "json/write.h"
#include "runtime/main_thread.h"
#include "runtime/waits.h"
#include "support/app_harness.h"
#include "support/env_override.h"
#include "support/scripted_http_server.h"
#include "support/services.h"

namespace qv::test {

using BrowserAnswer = CallAnswer;

class BrowserFixture : public ::testing::Test, public AppHarness {
 protected:
  void SetUp() override {
    if (!devtools::find_chromium()) {
      if (running_in_ci()) FAIL() << "chromium is not installed";
      GTEST_SKIP() << "chromium is not installed";
    }
    override_wait("startup.accelerator_keys_delay", std::chrono::milliseconds(0));
    override_wait("window.refocus_delay", std::chrono::milliseconds(0));
    // Programs the browser might hand a link to are stand-ins that leave a
    // mark, and downloads would land under this HOME.
    bin_ = dir_.path() / "bin";
    std::filesystem::create_directories(bin_);
    for (const char* program : {"xdg-open", "xdg-email", "gio", "kde-open", "gnome-open"}) {
      const auto file = bin_ / program;
      std::ofstream(file) << "#!/bin/sh\necho \"$0 $*\" >> '" << (dir_.path() / "launched.txt").string() << "'\n";
      std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("PATH", (bin_.string() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
    std::filesystem::create_directories(dir_.path() / "home");
    // Chromium's own temporary folders (its singleton socket's) go in the
    // test's folder, which goes with the test, whether or not the browser
    // ends in time to remove them.
    std::filesystem::create_directories(dir_.path() / "tmp");
    tmp_.emplace("TMPDIR", (dir_.path() / "tmp").string());

    serve_main_loop_while_waiting();
    start_app(dir_.path() / "data");
  }

  void TearDown() override {
    if (app_) {
      // The browser closes with the application, as at exit.
      on_main([&] { app_.reset(); });
      run_main_loop_for(std::chrono::milliseconds(5));
    }
    ::setenv("PATH", old_path_.c_str(), 1);
    ::setenv("HOME", old_home_.c_str(), 1);
    tmp_.reset();
    clear_wait_overrides();
  }

  // Runs `fn` on a worker while the main loop serves it.
  template <class F>
  auto off_main(F fn) {
    auto future = std::async(std::launch::async, std::move(fn));
    return wait_for(future);
  }

  // The rejection's message, or its whole value when it is a plain string.
  std::string error(const std::string& command, Json args = Json::object(), const std::string& window = "main") {
    return message_of(AppHarness::error(command, std::move(args), window));
  }

  // Opens `url` from `window` and answers the new session's id.
  std::string open(const std::string& url, const std::string& window = "main") {
    const auto before = ok("browser_list_sessions", Json::object(), window);
    ok("open_browser_url", Json{{"url", url}}, window);
    const auto after = ok("browser_list_sessions", Json::object(), window);
    for (const Json& session : after) {
      bool known = false;
      for (const Json& old : before) known = known || old["id"] == session["id"];
      if (!known) return session["id"].get<std::string>();
    }
    ADD_FAILURE() << "no new session";
    return {};
  }

  Json diagnostics(const std::string& id, const std::string& window = "main") {
    return ok("browser_get_diagnostics", Json{{"browserSessionId", id}}, window);
  }

  // Polls the capture until `done` holds; the last capture read.
  Json wait_for_capture(const std::string& id, const std::function<bool(const Json&)>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Json capture;
    while (std::chrono::steady_clock::now() < deadline) {
      capture = diagnostics(id);
      if (done(capture)) return capture;
      run_main_loop_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "capture never reached the expected state: " << json::write_compact(capture);
    return capture;
  }

  // A page loaded and finished at an address containing `path`.
  static std::function<bool(const Json&)> loaded(const std::string& path) {
    return [path](const Json& capture) {
      return capture["session"]["url"].get<std::string>().find(path) != std::string::npos &&
             !capture["session"]["loading"].get<bool>() && capture["page"]["readyState"] == "complete";
    };
  }

  // The application's browser, which start-up builds.
  browser::BrowserEngine& engine() { return app_->state->require<browser::BrowserEngine>("no browser"); }

  Json cdp(const std::string& id, const std::string& method, Json params) {
    browser::BrowserEngine& browser = engine();
    return off_main([&browser, id, method, params] { return browser.run_cdp_command("main", id, method, params); });
  }

  std::string launched() const {
    std::ifstream file(dir_.path() / "launched.txt");
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  std::filesystem::path bin_;
  std::string old_path_;
  std::string old_home_;
  std::optional<EnvOverride> tmp_;
};

}  // namespace qv::test
