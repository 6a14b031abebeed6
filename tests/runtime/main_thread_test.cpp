#include "runtime/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(MainThread, RunsClosuresOnTheLoopThreadInPostingOrder) {
  MainThread loop;
  std::thread runner([&] { loop.run(); });

  constexpr int kProducers = 4;
  constexpr int kEach = 200;
  std::vector<std::pair<int, int>> seen;  // touched on the loop thread only
  std::atomic<bool> all_on_loop{true};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        loop.post([&, p, i] {
          if (!loop.is_current()) all_on_loop = false;
          seen.emplace_back(p, i);
        });
      }
    });
  }
  for (auto& producer : producers) producer.join();
  loop.post([&] { loop.quit(); });
  runner.join();

  EXPECT_TRUE(all_on_loop);
  EXPECT_FALSE(loop.is_current());
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kEach));
  std::vector<int> next(kProducers, 0);
  for (const auto& [producer, index] : seen) {
    EXPECT_EQ(index, next[producer]) << "producer " << producer << " out of order";
    next[producer] = index + 1;
  }
}

TEST(MainThread, DelayedClosuresRunAfterTheirDelayInDeadlineOrder) {
  MainThread loop;
  std::vector<std::string> order;
  const auto posted = MainThread::Clock::now();
  MainThread::Clock::time_point late_ran;
  loop.post_delayed(40ms, [&] {
    late_ran = MainThread::Clock::now();
    order.push_back("late");
    loop.quit();
  });
  loop.post_delayed(10ms, [&] { order.push_back("soon"); });
  loop.post_delayed(10ms, [&] { order.push_back("soon, posted second"); });
  loop.post([&] { order.push_back("now"); });
  loop.run();

  EXPECT_EQ(order, (std::vector<std::string>{"now", "soon", "soon, posted second", "late"}));
  EXPECT_GE(late_ran - posted, 40ms);
}

TEST(MainThread, CallFromAnotherThreadReturnsResultAndRethrows) {
  MainThread loop;
  std::optional<int> result;
  std::string failure;
  std::thread worker([&] {
    result = loop.call([&] { return loop.is_current() ? 42 : -1; });
    try {
      loop.call([]() -> int { throw std::runtime_error("falhou no principal"); });
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    loop.post([&] { loop.quit(); });
  });
  loop.run();
  worker.join();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(failure, "falhou no principal");
}

TEST(MainThread, CallOnTheLoopThreadRunsInlineWithoutDeadlock) {
  MainThread loop;
  // Not running yet: the constructing thread is the loop's thread.
  EXPECT_EQ(loop.call([] { return 1; }), 1);

  int nested = 0;
  loop.post([&] {
    nested = loop.call([&] { return loop.call([] { return 2; }) + 1; });
    loop.quit();
  });
  loop.run();
  EXPECT_EQ(nested, 3);
}

TEST(MainThread, QuitLeavesLaterClosuresForTheNextRunAndFailuresDoNotStopTheLoop) {
  log::Capture capture;
  MainThread loop;
  std::vector<int> ran;
  loop.post([&] { ran.push_back(1); });
  loop.post([] { throw std::runtime_error("closure failed"); });
  loop.post([&] {
    ran.push_back(2);
    loop.quit();
  });
  loop.post([&] {
    ran.push_back(3);
    loop.quit();
  });
  loop.run();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(capture.with_message("tarefa da thread principal falhou").size(), 1u);
  loop.run();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

  // A quit() that arrives before run() is not lost.
  loop.quit();
  loop.run();
}

TEST(MainThread, ProcessWideLoopServesRunOnMainAndCallOnMain) {
  // The test runs on the process's initial thread, which is the main thread
  // even before the loop runs.
  ASSERT_TRUE(is_main_thread());
  std::atomic<bool> worker_is_main{true};
  std::optional<bool> call_ran_on_main;
  std::thread worker([&] {
    worker_is_main = is_main_thread();
    call_ran_on_main = call_on_main([] { return is_main_thread(); });
    run_on_main([] { main_thread().quit(); });
  });
  main_thread().run();
  worker.join();
  EXPECT_FALSE(worker_is_main);
  EXPECT_EQ(call_ran_on_main, true);
  EXPECT_EQ(call_on_main([] { return std::string("inline"); }), "inline");
}

}  // namespace
}  // namespace qv
