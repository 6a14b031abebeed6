// An application on the fake host with its managed states registered, and a
// way to run work on the main loop from a test.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <utility>

#include "app/application.h"
#include "json/write.h"
#include "platform/fake_host.h"
#include "runtime/main_thread.h"
#include "runtime/task_pool.h"
#include "shell/app.h"
#include "shell/dispatcher.h"
#include "shell/startup.h"
#include "shell/window_events.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace qv::test {

struct Answer {
  bool ok = false;
  Json value;
};

class ShellFixture : public ::testing::Test {
 protected:
  // Whatever commands the table holds, the state and the start-up steps are
  // the whole application's.
  explicit ShellFixture(CommandTable table = {}) : app_(host_, with_state_steps(std::move(table))) {
    host_.set_window_event_handler(
        [this](const std::string& label, const WindowEvent& event) { handle_window_event(app_, label, event); });
    host_.open_window("main");
  }

  void setup(SetupOptions options = {}) {
    if (!options.data_dir) options.data_dir = dir_.path();
    setup_app(app_, options);
  }

  // Runs `fn` on the main loop (this thread becomes its thread meanwhile).
  template <class F>
  void on_main(F&& fn) {
    run_on_main_loop(std::forward<F>(fn));
  }

  // Dispatches on the main loop and waits for the answer.
  Answer call(std::string command, Json args = Json::object(), std::string window = "main") {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    bool handled = false;
    on_main([&] {
      handled = dispatch_invoke(app_, Invocation{command, std::move(args), std::move(window)},
                                [&promise](bool ok, Json value) {
                                  // The answer outlives its call here: what it lent is copied in.
                                  promise.set_value(Answer{ok, json::take_lent_bytes(std::move(value))});
                                });
    });
    if (!handled) return Answer{false, Json(unknown_command_text(command))};
    return future.get();
  }

  static CommandTable with_state_steps(CommandTable table) {
    if (table.state_steps().empty()) table.add_state_steps(linked_state_steps());
    if (table.start_steps().empty()) {
      for (const StartStep step : linked_start_steps()) table.add_start_step(step);
    }
    return table;
  }

  TempDir dir_;
  FakeHost host_;
  App app_;
};

}  // namespace qv::test
