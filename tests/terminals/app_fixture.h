// The whole application on the fake host, for command-level tests of the
// terminal, process and forward areas: calls go through the dispatcher and
// events are read back from the host.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "json/json.h"
#include "json/write.h"
#include "platform/fake_host.h"
#include "runtime/main_thread.h"
#include "runtime/task_pool.h"
#include "runtime/waits.h"
#include "shell/dispatcher.h"
#include "shell/startup.h"
#include "support/temp_dir.h"

namespace qv::test {

struct CallAnswer {
  bool ok = false;
  Json value;
};

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start-up leaves a delayed step on the main loop that uses the
    // application; it is made due at once and run before the application goes.
    override_wait("startup.accelerator_keys_delay", std::chrono::milliseconds(0));
    // Likewise a delayed window refocus, which would otherwise outlive a short
    // test and run against the next test's main loop.
    override_wait("window.refocus_delay", std::chrono::milliseconds(0));
    host_.open_window("main");
    host_.open_window("workspace-1");
    app_ = make_application(host_);
    on_main([&] { setup_app(*app_, SetupOptions{.data_dir = dir_.path() / "data"}); });
  }

  void TearDown() override {
    main_thread().post_delayed(std::chrono::milliseconds(1), [] { main_thread().quit(); });
    main_thread().run();
    clear_wait_overrides();
  }

  template <class F>
  void on_main(F&& fn) {
    main_thread().post([&] {
      fn();
      main_thread().quit();
    });
    main_thread().run();
  }

  // Dispatches a call; its answer arrives in the future, as the page reads
  // it: parts of it that were written as text are read back into the tree.
  std::future<CallAnswer> start(const std::string& command, Json args, const std::string& window = "main") {
    auto promise = std::make_shared<std::promise<CallAnswer>>();
    auto future = promise->get_future();
    on_main([&] {
      const bool handled =
          dispatch_invoke(*app_, Invocation{command, std::move(args), window}, [promise](bool ok, Json value) {
            promise->set_value({ok, json::expand_prewritten(std::move(value))});
          });
      if (!handled) promise->set_value({false, Json("unknown command")});
    });
    return future;
  }

  CallAnswer call(const std::string& command, Json args, const std::string& window = "main") {
    return start(command, std::move(args), window).get();
  }

  Json ok(const std::string& command, Json args, const std::string& window = "main") {
    const CallAnswer answer = call(command, std::move(args), window);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return answer.value;
  }

  // The rejection's message (fails the test when the call succeeded).
  Json error(const std::string& command, Json args, const std::string& window = "main") {
    const CallAnswer answer = call(command, std::move(args), window);
    EXPECT_FALSE(answer.ok) << command << " succeeded: " << answer.value.dump();
    return answer.value;
  }

  std::vector<FakeHost::Event> events(const std::string& name) const {
    std::vector<FakeHost::Event> found;
    for (const auto& event : host_.events()) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }

  // Polls until `done` holds (true) or the limit passes (false).
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  std::filesystem::path folder(const std::string& name) {
    const auto path = dir_.path() / "ws" / name;
    std::filesystem::create_directories(path);
    return std::filesystem::canonical(path);
  }

  // Trusts a local folder; its workspace key.
  std::string trust_local(const std::filesystem::path& path) {
    const Json status =
        ok("workspace_trust_grant", Json{{"descriptor", Json{{"kind", "local"}, {"path", path.string()}}}});
    return status["workspaceId"].get<std::string>();
  }

  TempDir dir_;
  FakeHost host_;
  std::unique_ptr<App> app_;
};

}  // namespace qv::test
