// The error-stream collector keeps only the last bytes, drains a child that
// writes far more than a pipe holds, and stops when asked.
#include "rpc/stderr_collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/test_util.h"
#include "runtime/fd_io.h"
#include "runtime/process.h"

namespace qv::rpc {
namespace {

using namespace std::chrono_literals;

using test::Pipe;

// Distinct bytes, so a tail taken from the wrong place shows.
std::string numbered(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) out += std::to_string(i) + ",";
  out.resize(size);
  return out;
}

TEST(StderrCollector, KeepsTheLastBytesOfTheStream) {
  const struct {
    const char* name;
    std::size_t limit;
    std::size_t written;
    std::size_t piece;
  } cases[] = {
      {"less than the limit", 1024, 300, 100},
      {"exactly the limit", 1024, 1024, 256},
      {"far past the limit, in small pieces", 1000, 50'000, 7},
      {"past a pipe's capacity at once", 4096, 300'000, 300'000},
      {"nothing", 1024, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    StderrCollector collector("stderr-test", std::make_unique<FdTransport>(std::move(pipe.read), UniqueFd()),
                              c.limit);
    const std::string text = numbered(c.written);
    std::thread writer([&] {
      for (std::size_t at = 0; at < text.size(); at += c.piece) {
        ASSERT_EQ(write_all_fd(pipe.write.get(), std::string_view(text).substr(at, c.piece)), 0);
      }
      pipe.write.reset();
    });
    writer.join();
    ASSERT_TRUE(collector.wait_ended(5s));
    EXPECT_EQ(collector.tail(), text.substr(text.size() - std::min(text.size(), c.limit)));
  }
}

TEST(StderrCollector, DrainsAChildsErrorStream) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "i=0; while [ $i -lt 20000 ]; do echo \"line $i\" >&2; i=$((i+1)); done; echo done >&2"};
  SpawnResult<Process> started = Process::spawn(spec);
  ASSERT_TRUE(started);
  Process& child = started.value();
  UniqueFd err(::fcntl(child.stderr_fd(), F_DUPFD_CLOEXEC, 3));
  StderrCollector collector("stderr-test", std::make_unique<FdTransport>(std::move(err), UniqueFd()), 64);
  // The child writes far more than the pipe holds: it only ends if drained.
  const ExitStatus status = child.wait();
  EXPECT_EQ(status.exit_code, 0);
  ASSERT_TRUE(collector.wait_ended(10s));
  const std::string tail = collector.tail();
  EXPECT_EQ(tail.size(), 64u);
  EXPECT_TRUE(tail.ends_with("line 19998\nline 19999\ndone\n")) << tail;
}

TEST(StderrCollector, EndsWhileTheStreamIsStillOpen) {
  Pipe pipe;
  ASSERT_EQ(write_all_fd(pipe.write.get(), "partial"), 0);
  {
    StderrCollector collector("stderr-test", std::make_unique<FdTransport>(std::move(pipe.read), UniqueFd()), 16);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (collector.tail() != "partial" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(collector.tail(), "partial");
    EXPECT_FALSE(collector.wait_ended(20ms));
  }
  // The writer's end is still open: the destructor above returned anyway.
  EXPECT_TRUE(pipe.write);
}

// Each line reaches the handler as it completes, without its line feed or a
// carriage return before it; the last one without a line feed at the end; a
// handler that says stop ends the reading.
TEST(StderrCollector, HandsOverWholeLines) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::string stop_at;
    std::vector<std::string> lines;
  } cases[] = {
      {"lines in pieces", {"a\r\nb", "c\n\nd"}, "-", {"a", "bc", "", "d"}},
      {"carriage returns without a line feed stay", {"x\ry\r"}, "-", {"x\ry\r"}},
      {"stop", {"one\ntwo\nthree\n"}, "two", {"one", "two"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    std::mutex mutex;
    std::vector<std::string> seen;
    {
      StderrCollector collector("stderr-lines", std::make_unique<FdTransport>(std::move(pipe.read), UniqueFd()),
                                kDefaultStderrTail, [&](std::string_view line) {
                                  std::lock_guard lock(mutex);
                                  seen.emplace_back(line);
                                  return line != c.stop_at;
                                });
      for (const std::string& piece : c.pieces) {
        ASSERT_EQ(::write(pipe.write.get(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        std::this_thread::sleep_for(10ms);
      }
      pipe.write.reset();
      EXPECT_TRUE(collector.wait_ended(5s));
    }
    EXPECT_EQ(seen, c.lines);
  }
}

}  // namespace
}  // namespace qv::rpc
