// A host's end leaves work behind on the main loop: the browser's end is
// reported from its reading thread as the host closes it. That work must find
// the host gone instead of running on it.
#include <gtest/gtest.h>

#include <chrono>

#include "host_fixture.h"

namespace qv {
namespace {

using HostEnd = test::HeadlessHost;

TEST_F(HostEnd, WorkLeftOnTheMainLoopFindsTheHostGone) {
  bool finished = false;
  host_->set_finished_handler([&finished] { finished = true; });
  host_.reset();
  main_thread().post_delayed(std::chrono::milliseconds(200), [] { main_thread().quit(); });
  main_thread().run();
  EXPECT_FALSE(finished) << "the browser's end ran on a host already gone";
}

}  // namespace
}  // namespace qv
