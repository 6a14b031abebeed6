#include "runtime/waits.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

using std::chrono::milliseconds;

constexpr NamedWait kThrottle{"test.throttle", milliseconds(120)};
constexpr NamedWait kSession{"test.session", milliseconds(60000)};

class NamedWaitTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_scale_ = wait_scale(); }
  void TearDown() override {
    set_wait_scale(saved_scale_);
    clear_wait_overrides();
  }
  double saved_scale_ = 1.0;
};

TEST_F(NamedWaitTest, OverrideBeatsScaleAndScaleAppliesToTheRest) {
  struct Case {
    const char* what;
    double scale;
    std::optional<milliseconds> throttle_override;
    milliseconds throttle;
    milliseconds session;
  };
  const Case cases[] = {
      {"defaults", 1.0, std::nullopt, milliseconds(120), milliseconds(60000)},
      {"scaled", 0.01, std::nullopt, milliseconds(1), milliseconds(600)},
      {"rounded to nearest", 0.005, std::nullopt, milliseconds(1), milliseconds(300)},
      {"override ignores scale", 0.01, milliseconds(7), milliseconds(7), milliseconds(600)},
      {"override to zero", 1.0, milliseconds(0), milliseconds(0), milliseconds(60000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_wait_scale(c.scale);
    override_wait(kThrottle.name, c.throttle_override);
    EXPECT_EQ(kThrottle.get(), c.throttle);
    EXPECT_EQ(static_cast<milliseconds>(kSession), c.session);
  }
}

TEST_F(NamedWaitTest, RemovingAnOverrideRestoresTheScaledBase) {
  set_wait_scale(0.5);
  override_wait(kThrottle.name, milliseconds(3));
  override_wait(kSession.name, milliseconds(4));
  override_wait(kThrottle.name, std::nullopt);
  EXPECT_EQ(kThrottle.get(), milliseconds(60));
  EXPECT_EQ(kSession.get(), milliseconds(4));
  clear_wait_overrides();
  EXPECT_EQ(kSession.get(), milliseconds(30000));
}

// A thread that lives to the process's end (one of the task pool's) still
// reads its waits while the exit handlers run. A sanitized build reports a
// read of settings already torn down.
TEST(NamedWaitDeathTest, WaitsStayReadableWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        override_wait(kThrottle.name, milliseconds(5));
        std::atomic<int> reading{0};
        for (int i = 0; i < 4; ++i) {
          std::thread([&reading] {
            ++reading;
            for (;;) {
              if (kThrottle.get() != milliseconds(5)) std::abort();
            }
          }).detach();
        }
        while (reading < 4) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("AddressSanitizer")));
}

}  // namespace
}  // namespace qv
