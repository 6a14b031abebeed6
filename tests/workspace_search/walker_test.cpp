#include <gtest/gtest.h>

#include <sched.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "search_fixture.h"
#include "workspace_search/walker.h"

namespace qv {
namespace {

// Which thread served each worker number, and how often each one finished.
class ThreadRecorder : public search::WalkVisitor {
 public:
  explicit ThreadRecorder(std::size_t stop_after) : stop_after_(stop_after) {}

  bool file(unsigned worker, const search::WalkFile&) override {
    std::lock_guard lock(mutex_);
    threads_[worker].insert(std::this_thread::get_id());
    return ++files_ < stop_after_;
  }
  bool error(unsigned, std::string_view, std::string_view) override { return true; }
  void finished(unsigned worker) override {
    std::lock_guard lock(mutex_);
    threads_[worker].insert(std::this_thread::get_id());
    ++finished_[worker];
  }

  std::mutex mutex_;
  const std::size_t stop_after_;
  std::size_t files_ = 0;
  std::map<unsigned, std::set<std::thread::id>> threads_;
  std::map<unsigned, int> finished_;
};

class WalkThreads : public test::SearchTree {};

// What a worker leaves behind is handed over when it finishes, on its own
// thread: every worker must finish exactly once, however the walk ends.
TEST_F(WalkThreads, EveryWorkerFinishesOnceOnItsOwnThread) {
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 5; ++f) file("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "x\n");
  }
  struct Case {
    unsigned threads;
    std::size_t stop_after;  // the visitor stops the walk at this file
  };
  for (const Case& c : {Case{1, SIZE_MAX}, Case{3, SIZE_MAX}, Case{8, SIZE_MAX}, Case{4, 2}, Case{1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, stop after " << c.stop_after);
    ThreadRecorder recorder(c.stop_after);
    search::WalkSettings settings;
    settings.threads = c.threads;
    search::walk(root(), settings, recorder);

    std::set<std::thread::id> all;
    for (unsigned worker = 0; worker < c.threads; ++worker) {
      EXPECT_EQ(recorder.finished_[worker], 1) << "worker " << worker;
      EXPECT_EQ(recorder.threads_[worker].size(), 1u) << "worker " << worker;
      all.insert(recorder.threads_[worker].begin(), recorder.threads_[worker].end());
    }
    EXPECT_EQ(recorder.finished_.size(), c.threads);
    EXPECT_EQ(all.size(), c.threads);
    if (c.stop_after == SIZE_MAX) {
      EXPECT_EQ(recorder.files_, 60u);
    }
  }
}

// Threads beyond the processors the process may run on only take turns, and
// the thread that sends the results then waits behind them.
TEST(WalkThreadCount, FollowsTheAffinityMask) {
  cpu_set_t own;
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &own)) allowed.push_back(cpu);
  }
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}, allowed.size()}) {
    if (count > allowed.size()) continue;
    SCOPED_TRACE(testing::Message() << count << " processors allowed");
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (std::size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &mask);
    ASSERT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);
    const unsigned threads = search::default_walk_threads();
    ::sched_setaffinity(0, sizeof own, &own);
    EXPECT_EQ(threads, std::min<std::size_t>(count, 12));
  }
}

}  // namespace
}  // namespace qv
