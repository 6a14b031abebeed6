// The timer: callbacks in deadline order on its one thread, cancellation
// before and while a callback runs, and the end of a timer with callbacks
// still waiting.
#include "runtime/timer.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/oneshot.h"
#include "test_util.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;

// Holds the timer's thread inside a first callback until released, so that
// what is scheduled meanwhile is all waiting when the thread comes back.
struct Gate {
  std::pair<OneShot<bool>::Promise, OneShot<bool>::Future> entered = OneShot<bool>::make();
  std::pair<OneShot<bool>::Promise, OneShot<bool>::Future> release = OneShot<bool>::make();
  std::shared_ptr<OneShot<bool>::Future> release_wait =
      std::make_shared<OneShot<bool>::Future>(std::move(release.second));

  std::function<void()> callback() {
    return [entered = entered.first, wait = release_wait] {
      entered.set(true);
      wait->wait();
    };
  }
};

TEST(Timer, RunsCallbacksInDeadlineOrderOnItsOwnThread) {
  Timer timer("timer-test");
  Gate gate;
  TimerHandle held = timer.schedule(Clock::now(), gate.callback());
  ASSERT_TRUE(gate.entered.second.wait());

  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<std::thread::id> threads;
  std::vector<std::string> early;
  const auto record = [&](std::string name, Clock::time_point deadline) {
    return [&, name, deadline] {
      std::lock_guard lock(mutex);
      order.push_back(name);
      threads.push_back(std::this_thread::get_id());
      if (Clock::now() < deadline) early.push_back(name);
    };
  };
  const Clock::time_point base = Clock::now();
  const struct {
    const char* name;
    std::chrono::milliseconds offset;
  } entries[] = {{"c", 30ms}, {"a", 10ms}, {"b1", 20ms}, {"throws", 15ms}, {"b2", 20ms}, {"past", -5ms}};
  std::vector<TimerHandle> handles;
  for (const auto& entry : entries) {
    if (std::string(entry.name) == "throws") {
      // A failing callback is logged and the later ones still run.
      handles.push_back(timer.schedule(base + entry.offset, [] { throw std::runtime_error("falhou"); }));
    } else {
      handles.push_back(timer.schedule(base + entry.offset, record(entry.name, base + entry.offset)));
    }
  }
  gate.release.first.set(true);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return order.size() == 5;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"past", "a", "b1", "b2", "c"}));
  for (const auto& id : threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, threads.front());
  }
  EXPECT_TRUE(early.empty()) << early.front();
}

TEST(Timer, CancelledCallbacksNeverRun) {
  Timer timer("timer-test");
  std::atomic<int> runs{0};
  TimerHandle cancelled = timer.schedule(Clock::now() + 20ms, [&] { ++runs; });
  {
    // Dropping the handle cancels as well.
    TimerHandle dropped = timer.schedule(Clock::now() + 20ms, [&] { ++runs; });
  }
  TimerHandle moved_over = timer.schedule(Clock::now() + 20ms, [&] { ++runs; });
  moved_over = timer.schedule(Clock::now() + 40ms, [&] { runs += 100; });
  EXPECT_TRUE(cancelled.cancel());
  EXPECT_FALSE(cancelled.cancel());
  // The last one runs; its later deadline means the cancelled ones had theirs.
  ASSERT_TRUE(eventually([&] { return runs.load() >= 100; }));
  EXPECT_EQ(runs.load(), 100);
  EXPECT_FALSE(moved_over.cancel());
}

// The thread is woken only for a deadline before the one it already waits
// for; one that a cancelled deadline left it waiting for still counts, so a
// later deadline scheduled meanwhile must be found when that wait ends.
TEST(Timer, DeadlinesAfterCancelledOnesStillFire) {
  const struct {
    const char* name;
    std::chrono::milliseconds cancelled;  // scheduled and cancelled first
    std::chrono::milliseconds wanted;     // then this one, which must run
  } cases[] = {
      {"later than the cancelled one", 20ms, 60ms},
      {"earlier than the cancelled one", 1h, 30ms},
      {"as late as the cancelled one", 40ms, 40ms},
  };
  for (const auto& c : cases) {
    Timer timer("timer-test");
    std::atomic<bool> warm{false};
    // The thread runs before the cases' deadlines are scheduled.
    TimerHandle first = timer.schedule(Clock::now(), [&] { warm = true; });
    ASSERT_TRUE(eventually([&] { return warm.load(); })) << c.name;
    std::atomic<int> runs{0};
    TimerHandle cancelled = timer.schedule(Clock::now() + c.cancelled, [&] { runs += 100; });
    EXPECT_TRUE(cancelled.cancel()) << c.name;
    const Clock::time_point deadline = Clock::now() + c.wanted;
    std::atomic<bool> early{false};
    TimerHandle wanted = timer.schedule(deadline, [&] {
      if (Clock::now() < deadline) early = true;
      ++runs;
    });
    ASSERT_TRUE(eventually([&] { return runs.load() >= 1; })) << c.name;
    EXPECT_EQ(runs.load(), 1) << c.name;
    EXPECT_FALSE(early.load()) << c.name;
  }
}

TEST(Timer, CancelWhileFiringWaitsForTheCallback) {
  Timer timer("timer-test");
  Gate gate;
  std::atomic<bool> finished{false};
  auto inner = gate.callback();
  TimerHandle handle = timer.schedule(Clock::now(), [&, inner] {
    inner();
    finished = true;
  });
  ASSERT_TRUE(gate.entered.second.wait());

  std::atomic<pid_t> canceller_tid{0};
  std::atomic<bool> returned{false};
  bool cancelled = true;
  bool saw_finished = false;
  std::thread canceller([&] {
    canceller_tid = ::gettid();
    cancelled = handle.cancel();
    saw_finished = finished;
    returned = true;
  });
  // Blocked in cancel() while the callback is held.
  ASSERT_TRUE(eventually([&] { return canceller_tid != 0 && test::thread_state(canceller_tid) == 'S'; }));
  EXPECT_FALSE(returned);
  gate.release.first.set(true);
  canceller.join();
  EXPECT_FALSE(cancelled);
  EXPECT_TRUE(saw_finished);
}

TEST(Timer, CallbackMayCancelItsOwnHandle) {
  Timer timer("timer-test");
  auto handle = std::make_shared<TimerHandle>();
  auto [promise, result] = OneShot<bool>::make();
  // The callback is due at once: it waits until its handle is in place.
  auto [assigned, assigned_wait] = OneShot<bool>::make();
  auto wait = std::make_shared<OneShot<bool>::Future>(std::move(assigned_wait));
  *handle = timer.schedule(Clock::now(), [handle, promise = promise, wait] {
    wait->wait();
    promise.set(handle->cancel());
  });
  assigned.set(true);
  EXPECT_EQ(result.wait(), false);
  handle.reset();
}

// A repeating callback: runs until it says stop, or until its handle
// cancels it, also while it runs, and then never again.
TEST(Timer, RepeatingCallbacksRunUntilTheyStopOrAreCancelled) {
  Timer timer("timer-test");

  auto [stopped, stopped_wait] = OneShot<int>::make();
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto sentinel = std::make_shared<int>(0);
  timer.schedule_every(1ms, [runs, sentinel, stopped = stopped] {
    if (++*runs < 3) return true;
    stopped.set(runs->load());
    return false;
  }).detach();
  EXPECT_EQ(stopped_wait.wait(), 3);
  // Its captures go once it stops.
  ASSERT_TRUE(eventually([&] { return sentinel.use_count() == 1; }));
  EXPECT_EQ(runs->load(), 3);

  std::atomic<int> ticks{0};
  TimerHandle ticking = timer.schedule_every(1ms, [&] {
    ++ticks;
    return true;
  });
  ASSERT_TRUE(eventually([&] { return ticks.load() >= 3; }));
  EXPECT_TRUE(ticking.cancel());
  const int after_cancel = ticks.load();

  // Cancelled while it runs: the run ends and no other follows.
  Gate gate;
  std::atomic<int> held_runs{0};
  auto inner = gate.callback();
  TimerHandle held = timer.schedule_every(1ms, [&, inner] {
    if (++held_runs == 1) inner();
    return true;
  });
  ASSERT_TRUE(gate.entered.second.wait());
  std::atomic<pid_t> canceller_tid{0};
  std::thread canceller([&] {
    canceller_tid = ::gettid();
    EXPECT_FALSE(held.cancel());
  });
  ASSERT_TRUE(eventually([&] { return canceller_tid != 0 && test::thread_state(canceller_tid) == 'S'; }));
  gate.release.first.set(true);
  canceller.join();

  // A later one-shot callback proves the thread went past both.
  auto [later, later_wait] = OneShot<bool>::make();
  TimerHandle last = timer.schedule(Clock::now() + 20ms, [later = later] { later.set(true); });
  EXPECT_TRUE(later_wait.wait());
  EXPECT_EQ(ticks.load(), after_cancel);
  EXPECT_EQ(held_runs.load(), 1);
}

TEST(Timer, EndingWithCallbacksWaitingRunsNoneAndFreesThem) {
  auto sentinel = std::make_shared<int>(0);
  std::atomic<int> runs{0};
  TimerHandle outliving;
  {
    Timer timer("timer-test");
    outliving = timer.schedule(Clock::now() + 1h, [&runs, sentinel] { ++runs; });
    TimerHandle other = timer.schedule(Clock::now() + 2h, [&runs, sentinel] { ++runs; });
    // Left for the timer's end to drop.
    (void)other;
    EXPECT_EQ(sentinel.use_count(), 3);
    // `other` cancels its entry here; `outliving` is still waiting when the
    // timer goes.
  }
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(sentinel.use_count(), 1);
  EXPECT_FALSE(outliving.cancel());

  // A timer that never scheduled anything starts no thread and ends cleanly.
  Timer unused("timer-unused");
}

TEST(TimeLimit, CancelsItsTokenOnTheThreadItNamesOnlyWhenItPasses) {
  const auto thread_name = [] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  const struct {
    CancelOn where;
    bool on_timer_thread;
  } cases[] = {{CancelOn::TimerThread, true}, {CancelOn::TaskPool, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on_timer_thread ? "timer thread" : "task pool");
    std::string timer_name;
    {
      auto [promise, seen] = OneShot<std::string>::make();
      TimerHandle probe = timer().schedule(Clock::now(), [&, promise] { promise.set(thread_name()); });
      timer_name = seen.wait().value_or("");
    }
    CancellationToken stop;
    auto [promise, cancelled_on] = OneShot<std::string>::make();
    const CancelRegistration registration = stop.on_cancel([&, promise] { promise.set(thread_name()); });
    TimeLimit limit(stop, 20ms, c.where);
    const std::string where = cancelled_on.wait().value_or("");
    EXPECT_TRUE(limit.passed());
    EXPECT_TRUE(stop.is_cancelled());
    EXPECT_EQ(where == timer_name, c.on_timer_thread) << where;
    EXPECT_TRUE(limit.finish());

    // Finished or dropped in time, the limit cancels nothing.
    CancellationToken kept, dropped;
    {
      TimeLimit finished(kept, 50ms, c.where);
      EXPECT_FALSE(finished.finish());
      TimeLimit gone(dropped, 50ms, c.where);
    }
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(kept.is_cancelled());
    EXPECT_FALSE(dropped.is_cancelled());
  }
}

}  // namespace
}  // namespace qv
