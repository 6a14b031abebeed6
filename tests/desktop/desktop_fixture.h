// The shell fixture for the command tests of this folder. Start-up and a
// window's close request leave deferred work on the main loop that points at
// the application; here it is due at once and gets its turn before the
// application goes, so that no later test's loop runs it on a freed one.
#pragma once

#include "runtime/waits.h"
#include "shell/shell_fixture.h"

namespace qv::test {

class DesktopFixture : public ShellFixture {
 protected:
  using ShellFixture::ShellFixture;

  void SetUp() override {
    override_wait("startup.accelerator_keys_delay", std::chrono::milliseconds(1));
    override_wait("window.refocus_delay", std::chrono::milliseconds(1));
    setup();
  }
  void TearDown() override {
    main_thread().post_delayed(std::chrono::milliseconds(20), [] { main_thread().quit(); });
    main_thread().run();
    clear_wait_overrides();
  }
};

}  // namespace qv::test
