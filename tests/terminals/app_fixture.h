// The whole application on the fake host for command-level tests: the
// windows "main" and "workspace-1", the data folder "data" of the test's
// folder, calls through the dispatcher and events read back from the host.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/task_pool.h"
#include "runtime/waits.h"
#include "support/app_harness.h"

namespace qv::test {

class AppFixture : public ::testing::Test, public AppHarness {
 protected:
  void SetUp() override {
    // Start-up leaves a delayed step on the main loop that uses the
    // application; it is made due at once and run before the application goes.
    override_wait("startup.accelerator_keys_delay", std::chrono::milliseconds(0));
    // Likewise a delayed window refocus, which would otherwise outlive a short
    // test and run against the next test's main loop.
    override_wait("window.refocus_delay", std::chrono::milliseconds(0));
    start_app(dir_.path() / "data");
  }

  void TearDown() override { finish_app(); }
};

}  // namespace qv::test
