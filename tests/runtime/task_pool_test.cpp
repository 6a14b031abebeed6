#include "runtime/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "runtime/oneshot.h"
#include "support/scope_exit.h"
#include "test_util.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::eventually;

class TaskPoolTest : public ::testing::Test {
 protected:
  void TearDown() override { override_wait(TaskPool::kIdleRetire.name, std::nullopt); }
};

// Counts tasks inside a section and remembers the most seen at once.
struct Concurrency {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  void enter() {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --inside; }
};

TEST_F(TaskPoolTest, GrowsSoTasksThatWaitForEachOtherAllRun) {
  TaskPool pool;
  // Leave some idle threads behind first: they must not hide the need for more.
  for (int i = 0; i < 4; ++i) pool.spawn([] {});
  pool.wait_idle();

  constexpr int kTasks = 24;
  std::atomic<int> started{0};
  std::atomic<int> met{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.spawn([&] {
      ++started;
      if (eventually([&] { return started.load() == kTasks; })) ++met;
    });
  }
  pool.wait_idle();
  EXPECT_EQ(met.load(), kTasks) << "some tasks never ran alongside the others";
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(kTasks));
}

TEST_F(TaskPoolTest, StopsGrowingAtTheCapAndQueuesTheRest) {
  TaskPool pool(3);
  Concurrency concurrency;
  std::atomic<bool> open{false};
  std::atomic<int> done{0};
  for (int i = 0; i < 7; ++i) {
    pool.spawn([&] {
      concurrency.enter();
      while (!open) std::this_thread::sleep_for(1ms);
      concurrency.leave();
      ++done;
    });
  }
  // The held tasks are let go however the test ends: the pool waits for them.
  test::ScopeExit let_go([&] {
    open = true;
    pool.wait_idle();
  });
  ASSERT_TRUE(eventually([&] { return concurrency.inside.load() == 3; }));
  EXPECT_EQ(pool.thread_count(), 3u);
  let_go.now();
  EXPECT_EQ(done.load(), 7);
  EXPECT_EQ(concurrency.most.load(), 3);
}

TEST_F(TaskPoolTest, IdleThreadsRetireAndThePoolGrowsAgainAfterwards) {
  override_wait(TaskPool::kIdleRetire.name, 20ms);
  TaskPool pool;
  std::atomic<int> started{0};
  // Read while all four run: once idle, a thread may retire before the test
  // looks again on a busy machine.
  std::atomic<std::size_t> running_threads{0};
  for (int i = 0; i < 4; ++i) {
    pool.spawn([&] {
      ++started;
      eventually([&] { return started.load() == 4; });
      running_threads = pool.thread_count();
    });
  }
  pool.wait_idle();
  EXPECT_EQ(running_threads.load(), 4u);
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));

  auto [promise, future] = OneShot<int>::make();
  pool.spawn([promise] { promise.set(7); });
  EXPECT_EQ(future.wait_for(10s), 7);
}

TEST_F(TaskPoolTest, IdleThreadsStayWithinTheRetireWait) {
  override_wait(TaskPool::kIdleRetire.name, 10s);
  TaskPool pool;
  pool.spawn([] {});
  pool.wait_idle();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST_F(TaskPoolTest, WaitIdleCoversQueuedTasksAndTasksSpawnedByTasks) {
  TaskPool pool(1);
  std::atomic<int> finished{0};
  std::atomic<bool> nested_wait_returned_after_child{false};
  pool.spawn([&] {
    std::this_thread::sleep_for(10ms);
    pool.spawn([&] {
      std::this_thread::sleep_for(10ms);
      ++finished;
    });
    ++finished;
  });
  pool.spawn([&] {
    std::this_thread::sleep_for(10ms);
    ++finished;
  });
  pool.wait_idle();
  EXPECT_EQ(finished.load(), 3);

  // Inside a task, the caller's own task does not count.
  TaskPool wide;
  wide.spawn([&] {
    std::atomic<bool> child_done{false};
    wide.spawn([&] {
      std::this_thread::sleep_for(10ms);
      child_done = true;
    });
    wide.wait_idle();
    nested_wait_returned_after_child = child_done.load();
  });
  wide.wait_idle();
  EXPECT_TRUE(nested_wait_returned_after_child);
}

TEST_F(TaskPoolTest, ExceptionsEscapingTasksAreLoggedAndThePoolCarriesOn) {
  log::Capture capture;
  TaskPool pool(1);
  std::atomic<bool> ran_after{false};
  pool.spawn([] { throw std::runtime_error("boom"); });
  pool.spawn([] { throw 42; });
  pool.spawn([&] { ran_after = true; });
  pool.wait_idle();
  EXPECT_TRUE(ran_after);
  const auto failures = capture.with_message("tarefa em segundo plano falhou");
  ASSERT_EQ(failures.size(), 2u);
  ASSERT_NE(failures[0].field("error"), nullptr);
  EXPECT_EQ(*failures[0].field("error"), "boom");
}

TEST_F(TaskPoolTest, DestructionRunsWhatWasSpawnedAndJoins) {
  std::atomic<int> done{0};
  {
    TaskPool pool(2);
    for (int i = 0; i < 6; ++i) {
      pool.spawn([&] {
        std::this_thread::sleep_for(2ms);
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 6);
}

TEST_F(TaskPoolTest, ProcessWideInstanceRunsTasks) {
  EXPECT_EQ(&task_pool(), &task_pool());
  auto [promise, future] = OneShot<std::string>::make();
  task_pool().spawn([promise] { promise.set("done"); });
  EXPECT_EQ(future.wait_for(10s), "done");
}

// Spread work: every piece runs once, on the caller and on helpers side by
// side, the call returns only after the last one, and a failure comes back
// to the caller once the others are done.
TEST_F(TaskPoolTest, SpreadWorkRunsEveryPieceOnceAndWaitsForAll) {
  for (const auto& [count, helpers] : {std::pair<std::size_t, std::size_t>{0, 3}, {1, 3}, {5, 0}, {200, 3}, {2, 8}}) {
    SCOPED_TRACE(std::to_string(count) + " pieces, " + std::to_string(helpers) + " helpers");
    std::vector<std::atomic<int>> runs(count);
    std::atomic<int> finished{0};
    run_spread(count, helpers, [&](std::size_t piece) {
      // Slow pieces keep helpers busy while the caller runs out of pieces.
      if (piece % 50 == 0) std::this_thread::sleep_for(5ms);
      ++runs[piece];
      ++finished;
    });
    EXPECT_EQ(finished.load(), static_cast<int>(count));
    for (std::size_t piece = 0; piece < count; ++piece) EXPECT_EQ(runs[piece].load(), 1) << piece;
  }

  Concurrency concurrency;
  run_spread(4, 3, [&](std::size_t) {
    concurrency.enter();
    // Held until the others came in, or long enough that they would have.
    eventually([&] { return concurrency.inside.load() == 4; }, 2s);
    concurrency.leave();
  });
  EXPECT_GT(concurrency.most.load(), 1);

  std::atomic<int> ran{0};
  EXPECT_THROW(run_spread(30, 2,
                          [&](std::size_t piece) {
                            if (piece == 7) throw std::runtime_error("piece seven");
                            std::this_thread::sleep_for(1ms);
                            ++ran;
                          }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 29);
}

}  // namespace
}  // namespace qv
