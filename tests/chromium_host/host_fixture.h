// The real desktop host on headless Chromium, in this process, with one
// application window whose page the tests drive through the bridge: a call
// is made by the page itself, so it passes the access gate like a user's.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "chromium_host/chromium_host.h"
#include "context/context_thread.h"
#include "context/embedded_assets.h"
#include "context/updater.h"
#include "json/write.h"
#include "runtime/main_thread.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace qv::test {

class HeadlessHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!devtools::find_chromium()) {
      if (running_in_ci()) FAIL() << "chromium is not installed (scripts/install-deps installs it)";
      GTEST_SKIP() << "chromium is not installed";
    }
    ChromiumHostOptions options{.profile_dir = dir_ / "profile",
                                .cache_dir = dir_ / "cache",
                                .headless = true,
                                .as_root = ::geteuid() == 0};
    adjust(options);
    host_ = std::make_unique<ChromiumHost>(context::build_startup_context([this] { return make_context(); }),
                                           std::move(options));
    prepare(*host_);
    host_->start();
    open_window("main");
  }

  void TearDown() override {
    if (host_) host_->shutdown();
    // Answers posted by the host's threads get their turn before it goes.
    main_thread().post_delayed(std::chrono::milliseconds(20), [] { main_thread().quit(); });
    main_thread().run();
    host_.reset();
  }

  // The application context the host is given; the build's own by default.
  virtual context::ApplicationContext make_context() {
    return context::build_application_context(context::embedded_asset_table());
  }
  virtual void adjust(ChromiumHostOptions&) {}
  // Sets the host's handlers, before it starts.
  virtual void prepare(ChromiumHost&) {}

  void open_window(const std::string& label) {
    WindowSpec spec;
    spec.label = label;
    spec.title = "Quorvalent";
    ASSERT_EQ(host_->create_window(spec), std::nullopt);
    // The page says it is ready through the main loop.
    ASSERT_TRUE(pump_until([&] { return host_->window_inner_size(label).has_value(); })) << "window never ready";
  }

  // Runs the main loop until `done` holds or the limit passes.
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      main_thread().post_delayed(std::chrono::milliseconds(5), [] { main_thread().quit(); });
      main_thread().run();
    }
    return true;
  }

  // Runs `script` (an expression giving a promise) in the window's page and
  // returns its value, keeping the main loop going meanwhile.
  Json evaluate(const std::string& label, const std::string& script) {
    const auto session = host_->window_session(label);
    if (!session) return Json{{"evaluateFailed", "no session"}};
    Json result;
    bool done = false;
    std::thread caller([&] {
      try {
        const Json answer = host_->devtools().call(
            "Runtime.evaluate", {{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}}, *session);
        result = answer.contains("exceptionDetails") ? Json{{"evaluateFailed", answer["exceptionDetails"]}}
                                                     : answer["result"].value("value", Json());
      } catch (const std::exception& failure) {
        result = Json{{"evaluateFailed", failure.what()}};
      }
      main_thread().post([&done] { done = true; });
    });
    pump_until([&] { return done; }, std::chrono::seconds(120));
    caller.join();
    return result;
  }

  // The page's call of `command`: {"ok": value} or {"error": value}.
  Json invoke(const std::string& label, const std::string& command, const Json& args) {
    return evaluate(label, fmt::format("window.__QUORVALENT__.invoke({}, {}).then((ok) => ({{ ok }}), "
                                       "(error) => ({{ error }}))",
                                       json::write_compact(Json(command)), json::write_compact(args)));
  }

  TempDir dir_;
  std::unique_ptr<ChromiumHost> host_;
};

// The host with the build's own updater settings when no release feed is
// configured: no feed, no key, so a check answers at once without a transfer.
class HostWithoutUpdateFeed : public HeadlessHost {
 protected:
  context::ApplicationContext make_context() override {
    auto built = HeadlessHost::make_context();
    built.configuration.plugins["updater"] = context::updater_plugin_settings("", "");
    return built;
  }
};

}  // namespace qv::test
