// setup_app leaves one delayed closure on the process-wide main loop that
// uses the App by reference ("startup.accelerator_keys_delay"). When a test's
// App is gone before that closure is due, it runs in a later test against
// freed memory. Fixtures that set up an App make the closure due at once and
// run the loop dry before their App goes.
#pragma once

#include <chrono>

#include "runtime/main_thread.h"
#include "runtime/waits.h"

namespace qv::test {

inline void make_startup_closures_due() {
  override_wait("startup.accelerator_keys_delay", std::chrono::milliseconds(0));
}

// Runs the main loop until everything that is due has run. A closure that
// becomes due while the loop is running lands behind the one that stops it,
// hence the second pass.
inline void settle_main_loop() {
  for (int pass = 0; pass < 2; ++pass) {
    main_thread().post([] { main_thread().quit(); });
    main_thread().run();
  }
}

}  // namespace qv::test
