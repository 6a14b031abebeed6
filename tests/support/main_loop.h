// Running a test's work on the application's main loop.
#pragma once

#include "runtime/main_thread.h"

namespace qv::test {

// Runs `fn` on the main loop; the calling thread is the loop's thread until
// `fn` returns.
template <class F>
void run_on_main_loop(F&& fn) {
  main_thread().post([&] {
    fn();
    main_thread().quit();
  });
  main_thread().run();
}

}  // namespace qv::test
