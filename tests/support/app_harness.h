// The whole application on the fake host, as command-level tests drive it:
// windows opened before set-up, a data folder of the test's own, the
// in-memory credential store set-up gives it, calls through the dispatcher
// answered as the page reads them, and the events the host recorded.
//
// A fixture derives from ::testing::Test (or its own base) and from
// AppHarness, calls start_app() in SetUp and finish_app() in TearDown.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/application.h"
#include "json/json.h"
#include "json/write.h"
#include "platform/fake_host.h"
#include "runtime/main_thread.h"
#include "runtime/waits.h"
#include "shell/dispatcher.h"
#include "shell/startup.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace qv::test {

struct CallAnswer {
  bool ok = false;
  Json value;
};

class AppHarness {
 public:
  virtual ~AppHarness() = default;

 protected:
  // Opens `windows` on the host, builds the application over it and runs its
  // set-up on the main loop with `data_dir` as its data folder.
  void start_app(const std::filesystem::path& data_dir,
                 std::initializer_list<const char*> windows = {"main", "workspace-1"}) {
    for (const char* label : windows) host_.open_window(label);
    app_ = make_application(host_);
    on_main([&] { setup_app(*app_, SetupOptions{.data_dir = data_dir}); });
  }

  // Runs the main loop for `linger`, so that what the application left on it
  // (start-up's delayed steps, a refocus after a window closed) runs while the
  // application still exists; then drops the waits a test shortened.
  void finish_app(std::chrono::milliseconds linger = std::chrono::milliseconds(1)) {
    run_main_loop_for(linger);
    clear_wait_overrides();
  }

  // While a call waits for its answer, the main loop runs (for areas whose
  // work happens there, such as the browser); otherwise the test's thread
  // just waits.
  void serve_main_loop_while_waiting() { serve_main_loop_ = true; }

  // Runs `fn` on the main loop; this thread is the loop's thread meanwhile.
  template <class F>
  void on_main(F&& fn) {
    run_on_main_loop(std::forward<F>(fn));
  }

  void run_main_loop_for(std::chrono::milliseconds duration) {
    main_thread().post_delayed(duration, [] { main_thread().quit(); });
    main_thread().run();
  }

  // Waits for `future`, serving the main loop while it does when asked to.
  template <class T>
  T wait_for(std::future<T>& future) {
    if (serve_main_loop_) {
      while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        run_main_loop_for(std::chrono::milliseconds(5));
      }
    }
    return future.get();
  }

  // Dispatches a call; its answer arrives in the future, as the page reads
  // it: parts of it that were written as text are read back into the tree.
  virtual std::future<CallAnswer> start(const std::string& command, Json args = Json::object(),
                                        const std::string& window = "main") {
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

  virtual CallAnswer call(const std::string& command, Json args = Json::object(), const std::string& window = "main") {
    auto future = start(command, std::move(args), window);
    return wait_for(future);
  }

  Json ok(const std::string& command, Json args = Json::object(), const std::string& window = "main") {
    const CallAnswer answer = call(command, std::move(args), window);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return answer.value;
  }

  // The rejection (fails the test when the call succeeded).
  Json error(const std::string& command, Json args = Json::object(), const std::string& window = "main") {
    const CallAnswer answer = call(command, std::move(args), window);
    EXPECT_FALSE(answer.ok) << command << " succeeded: " << answer.value.dump();
    return answer.value;
  }

  // A rejection's message, or the whole rejection when it is a plain string.
  static std::string message_of(const Json& rejection) {
    if (rejection.is_object() && rejection.contains("message")) return rejection["message"].get<std::string>();
    return rejection.is_string() ? rejection.get<std::string>() : rejection.dump();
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

  // A folder of the test's own under "ws", made on first use.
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
  // Sees every event on the emitting thread as the host records it.
  std::function<void(const FakeHost::Event&)> on_event_;
  FakeHost host_{[this](const FakeHost::Event& event) {
    if (on_event_) on_event_(event);
  }};
  std::unique_ptr<App> app_;

 private:
  bool serve_main_loop_ = false;
};

}  // namespace qv::test
