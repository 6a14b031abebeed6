#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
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

  search::Visit file(unsigned worker, const search::WalkFile&) override {
    std::lock_guard lock(mutex_);
    threads_[worker].insert(std::this_thread::get_id());
    return ++files_ < stop_after_ ? search::Visit::Missed : search::Visit::Stop;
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

// What the walk handed out: each file's path, relative path and name, and
// whether its folder descriptor and name open that same file.
class FileRecorder : public search::WalkVisitor {
 public:
  search::Visit file(unsigned, const search::WalkFile& file) override {
    const std::string name(file.name);
    bool same = false;
    const int fd = ::openat(file.dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat opened {}, named {};
    if (fd >= 0) {
      same = ::fstat(fd, &opened) == 0 && ::stat(file.path.c_str(), &named) == 0 && opened.st_ino == named.st_ino &&
             opened.st_dev == named.st_dev;
      ::close(fd);
    }
    std::lock_guard lock(mutex_);
    ++seen_[std::string(file.relative)];
    if (!same || file.path != root_ + "/" + std::string(file.relative) || !file.path.ends_with("/" + name)) {
      wrong_.push_back(file.path);
    }
    return search::Visit::Missed;
  }
  bool error(unsigned, std::string_view path, std::string_view message) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(std::string(path) + ": " + std::string(message));
    return true;
  }

  std::string root_;
  std::mutex mutex_;
  std::map<std::string, int> seen_;
  std::vector<std::string> wrong_;
  std::vector<std::string> errors_;
};

// A folder's files are handed out in runs, beside its subfolders and
// however many files it holds: every file exactly once, through the folder
// that holds it.
TEST_F(WalkThreads, EveryFileOnceThroughItsOwnFolder) {
  std::set<std::string> expected;
  const auto add = [&](const std::string& relative) {
    file(relative, "x\n");
    expected.insert(relative);
  };
  // Folders beside files, some folders holding several runs' worth.
  for (int f = 0; f < 300; ++f) add("big/f" + std::to_string(f) + ".txt");
  for (int d = 0; d < 3; ++d) {
    add("big/sub" + std::to_string(d) + "/a.txt");
    for (int f = 0; f < 130; ++f) add("big/sub" + std::to_string(d) + "/deep/g" + std::to_string(f) + ".txt");
  }
  for (int f = 0; f < 5; ++f) add("top" + std::to_string(f) + ".txt");
  add("one/only.txt");
  for (const unsigned threads : {1u, 2u, 5u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    FileRecorder recorder;
    recorder.root_ = root().native();
    search::WalkSettings settings;
    settings.threads = threads;
    search::walk(root(), settings, recorder);
    EXPECT_TRUE(recorder.errors_.empty()) << recorder.errors_.front();
    EXPECT_TRUE(recorder.wrong_.empty()) << recorder.wrong_.front();
    std::set<std::string> seen;
    for (const auto& [relative, count] : recorder.seen_) {
      EXPECT_EQ(count, 1) << relative;
      seen.insert(relative);
    }
    EXPECT_EQ(seen, expected);
  }
}

// Which thread told each error, and which threads served the walk.
class ErrorRecorder : public search::WalkVisitor {
 public:
  search::Visit file(unsigned, const search::WalkFile&) override {
    std::lock_guard lock(mutex_);
    walk_threads_.insert(std::this_thread::get_id());
    return search::Visit::Missed;
  }
  bool error(unsigned, std::string_view path, std::string_view message) override {
    std::lock_guard lock(mutex_);
    errors_.push_back({std::string(path) + ": " + std::string(message), std::this_thread::get_id()});
    return true;
  }
  void finished(unsigned) override {
    std::lock_guard lock(mutex_);
    walk_threads_.insert(std::this_thread::get_id());
  }

  std::mutex mutex_;
  std::vector<std::pair<std::string, std::thread::id>> errors_;
  std::set<std::thread::id> walk_threads_;
};

// The ignore files above the root may be read on a thread that is none of
// the walk's, while its threads start: what they could not parse is still
// told once, and on one of the walk's threads, which alone may touch what
// the visitor keeps for each of them.
TEST_F(WalkThreads, WhatTheSetupCouldNotReadIsToldOnAWalkThread) {
  file(".gitignore", "*.log\n[z-a]\n");
  for (int f = 0; f < 40; ++f) file("tree/d" + std::to_string(f % 4) + "/f" + std::to_string(f) + ".txt", "x\n");
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    ErrorRecorder recorder;
    search::WalkSettings settings;
    settings.threads = threads;
    settings.global_ignore = false;
    search::TreeWalk walk(root() / "tree", settings, recorder);
    std::thread running([&] { walk.run(); });
    walk.prepare();
    running.join();
    ASSERT_EQ(recorder.errors_.size(), 1u);
    EXPECT_EQ(recorder.errors_[0].first, (root() / ".gitignore").native() + ": linhas invalidas no arquivo de exclusoes");
    EXPECT_NE(recorder.errors_[0].second, std::this_thread::get_id());
    EXPECT_TRUE(recorder.walk_threads_.count(recorder.errors_[0].second));
  }
}

// The order one thread visits files in, a file named "hit..." being what
// it looks for.
class OrderRecorder : public search::WalkVisitor {
 public:
  search::Visit file(unsigned, const search::WalkFile& file) override {
    order_.emplace_back(file.relative);
    return file.name.starts_with("hit") ? search::Visit::Found : search::Visit::Missed;
  }
  bool error(unsigned, std::string_view path, std::string_view message) override {
    errors_.push_back(std::string(path) + ": " + std::string(message));
    return true;
  }

  // How many files came before the first hit.
  std::size_t first_hit() const {
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (std::filesystem::path(order_[i]).filename().native().starts_with("hit")) return i;
    }
    return order_.size();
  }

  std::vector<std::string> order_;
  std::vector<std::string> errors_;
};

class WalkOrder : public test::SearchTree {};

// The first hits are held back by no large branch without any and by no
// folder's files for longer than a thread misses before it moves on: here
// they lie deep in a folder listed first, before large branches or before
// the root's own files, where both plain orders (deep first, the last
// listed first; or files first, the first listed first) reach them last.
TEST_F(WalkOrder, FirstHitsComeWhereverTheyLie) {
  struct Case {
    const char* name;
    int root_files;  // files of the root itself, none of them hits
    int branches;    // large branches without hits
  };
  const Case cases[] = {
      {"beside large branches listed after it", 0, 6},
      {"before the root's own files", 300, 0},
  };
  // A thread moves on after 32 misses in a row.
  constexpr std::size_t kMostBefore = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path tree = root() / c.name;
    for (int f = 0; f < c.root_files; ++f) test::put(tree / ("top" + std::to_string(f) + ".txt"), "x\n");
    for (int b = 0; b < c.branches; ++b) {
      for (int d = 0; d < 5; ++d) {
        for (int f = 0; f < 40; ++f) {
          test::put(tree / ("b" + std::to_string(b)) / ("c" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"),
                    "x\n");
        }
      }
    }
    for (int f = 0; f < 20; ++f) test::put(tree / "h" / "deep" / ("hit" + std::to_string(f) + ".txt"), "x\n");
    test::listed_at(tree / "h", true);

    OrderRecorder recorder;
    search::WalkSettings settings;
    settings.threads = 1;
    search::walk(tree, settings, recorder);
    EXPECT_TRUE(recorder.errors_.empty()) << recorder.errors_.front();
    EXPECT_EQ(recorder.order_.size(), static_cast<std::size_t>(c.root_files + c.branches * 200 + 20));
    EXPECT_LE(recorder.first_hit(), kMostBefore);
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
