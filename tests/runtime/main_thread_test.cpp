#include "runtime/main_thread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "test_util.h"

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

using test::Pipe;

TEST(MainThread, WatchedDescriptorIsReadOnTheLoopThreadUntilItsEnd) {
  MainThread loop;
  Pipe pipe;
  std::string received;
  std::vector<std::string> order;  // touched on the loop thread only
  std::atomic<bool> all_on_loop{true};
  loop.watch_readable(pipe.read.get(), [&] {
    if (!loop.is_current()) all_on_loop = false;
    char chunk[16];
    const ssize_t n = ::read(pipe.read.get(), chunk, sizeof chunk);
    if (n > 0) {
      received.append(chunk, static_cast<std::size_t>(n));
      order.push_back("read");
      return;
    }
    order.push_back("end");
    loop.unwatch(pipe.read.get());
    loop.post([&] { loop.quit(); });
  });
  // The writer waits for each piece to be taken before sending the next, so
  // the loop sleeps in between and must be woken by the descriptor alone;
  // closures posted meanwhile are served too.
  std::thread writer([&] {
    for (const std::string piece : {"first", "second piece", "third"}) {
      const std::size_t before = loop.call([&] { return received.size(); });
      if (::write(pipe.write.get(), piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
        ADD_FAILURE() << "write to the pipe failed";
        break;
      }
      while (loop.call([&] { return received.size(); }) < before + piece.size()) {
      }
      loop.post([&] { order.push_back("posted"); });
    }
    pipe.write.reset();
  });
  loop.run();
  writer.join();

  EXPECT_TRUE(all_on_loop);
  EXPECT_EQ(received, "firstsecond piecethird");
  EXPECT_GE(std::count(order.begin(), order.end(), "read"), 3);
  EXPECT_EQ(std::count(order.begin(), order.end(), "end"), 1);
  EXPECT_EQ(std::count(order.begin(), order.end(), "posted"), 3);
}

TEST(MainThread, NeitherWatchedDescriptorsNorQueuedClosuresStarveTheOther) {
  // A descriptor that stays readable (it is never drained) and a closure that
  // keeps posting itself: each must get further turns while the other never
  // lets up.
  constexpr int kEnough = 1000;
  struct Case {
    const char* name;
    bool closures_first;
  };
  for (const Case& test : {Case{"closures queued before the run", true},
                           Case{"closures posted by the descriptor's callback", false}}) {
    SCOPED_TRACE(test.name);
    MainThread loop;
    Pipe pipe;
    ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
    int descriptor_turns = 0;
    int closure_turns = 0;
    std::function<void()> again = [&] {
      ++closure_turns;
      if (descriptor_turns >= 2) {
        loop.quit();
      } else if (closure_turns < kEnough) {
        loop.post(again);
      }
    };
    loop.watch_readable(pipe.read.get(), [&] {
      ++descriptor_turns;
      if (!test.closures_first && descriptor_turns == 1) loop.post(again);
      if (closure_turns >= 2 || descriptor_turns >= kEnough) loop.quit();
    });
    if (test.closures_first) loop.post(again);
    loop.run();
    EXPECT_LT(descriptor_turns, kEnough);
    EXPECT_LT(closure_turns, kEnough);
  }
}

}  // namespace
}  // namespace qv
