#include "runtime/cancellation.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "support/scope_exit.h"
#include "test_util.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::eventually;

bool readable(int fd, int timeout_ms = 0) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeout_ms) == 1 && (entry.revents & POLLIN);
}

TEST(CancellationToken, CancellationFlowsFromParentToChildrenOnly) {
  CancellationToken parent;
  CancellationToken a = parent.child();
  CancellationToken b = parent.child();
  CancellationToken a1 = a.child();

  a.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(a1.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());

  parent.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationToken, ChildOutlivesItsDroppedParent) {
  CancellationToken orphan = CancellationToken().child();
  EXPECT_FALSE(orphan.is_cancelled());
  orphan.cancel();
  EXPECT_TRUE(orphan.is_cancelled());
}

TEST(CancellationToken, CallbacksRunOnceInOrderAndOnlyWhileRegistered) {
  CancellationToken token;
  std::vector<int> ran;
  CancelRegistration first = token.on_cancel([&] { ran.push_back(1); });
  CancelRegistration dropped = token.on_cancel([&] { ran.push_back(99); });
  CancelRegistration second = token.on_cancel([&] { ran.push_back(2); });
  dropped.reset();
  {
    CancelRegistration scoped = token.on_cancel([&] { ran.push_back(98); });
  }

  token.cancel();
  token.cancel();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  // Already cancelled: runs at once on the registering thread.
  CancelRegistration late = token.on_cancel([&] { ran.push_back(3); });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(CancellationToken, DroppingAHandleWaitsForItsRunningCallback) {
  CancellationToken token;
  std::atomic<bool> in_callback{false};
  std::atomic<bool> let_go{false};
  std::atomic<bool> callback_finished{false};
  std::optional<CancelRegistration> registration = token.on_cancel([&] {
    in_callback = true;
    while (!let_go) std::this_thread::sleep_for(1ms);
    callback_finished = true;
  });

  std::atomic<bool> dropped{false};
  std::atomic<bool> finished_when_dropped{false};
  std::thread canceller([&] { token.cancel(); });
  std::thread dropper;
  // The callback is let go and both threads joined however the test ends.
  test::ScopeExit let_go_and_join([&] {
    let_go = true;
    if (dropper.joinable()) dropper.join();
    canceller.join();
  });
  ASSERT_TRUE(eventually([&] { return in_callback.load(); }));

  dropper = std::thread([&] {
    registration.reset();
    finished_when_dropped = callback_finished.load();
    dropped = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(dropped) << "the handle went away while its callback was still running";
  let_go_and_join.now();
  EXPECT_TRUE(finished_when_dropped);
}

TEST(CancellationToken, CallbackMayDropItsOwnHandle) {
  CancellationToken token;
  std::optional<CancelRegistration> registration;
  bool ran = false;
  registration = token.on_cancel([&] {
    ran = true;
    registration.reset();  // must not wait for itself
  });
  token.cancel();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(registration.has_value());
}

TEST(CancellationToken, FailingCallbackIsLoggedAndTheOthersStillRun) {
  log::Capture capture;
  CancellationToken token;
  bool later_ran = false;
  CancelRegistration failing = token.on_cancel([] { throw std::runtime_error("callback broke"); });
  CancelRegistration later = token.on_cancel([&] { later_ran = true; });
  token.cancel();
  EXPECT_TRUE(later_ran);
  EXPECT_EQ(capture.with_message("callback de cancelamento falhou").size(), 1u);
}

TEST(CancellationToken, FdBecomesReadableOnCancelAndWakesABlockedPoll) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  const int fd = child.fd();
  EXPECT_FALSE(readable(fd));

  std::atomic<bool> woke{false};
  std::thread poller([&] { woke = readable(fd, 10'000); });
  std::this_thread::sleep_for(10ms);
  parent.cancel();
  poller.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(readable(fd)) << "stays readable for later pollers";

  CancellationToken already;
  already.cancel();
  EXPECT_TRUE(readable(already.fd())) << "an fd asked for after the cancel is readable at once";
}

TEST(CancellationToken, WaitForReturnsEarlyOnCancelAndOtherwiseAfterTheTimeout) {
  CancellationToken token;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(token.wait_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  const auto waited_from = std::chrono::steady_clock::now();
  EXPECT_TRUE(token.wait_for(std::chrono::hours(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - waited_from, 10s);
  canceller.join();
  EXPECT_TRUE(token.wait_for(0ms));
}

}  // namespace
}  // namespace qv
