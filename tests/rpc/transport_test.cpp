// A descriptor transport's read once its stop token is cancelled: at once,
// or after what was already waiting, within a bound that a writer who never
// stops cannot stretch.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include "../runtime/test_util.h"
#include "rpc/transport.h"
#include "runtime/fd_io.h"

namespace qv::rpc {
namespace {

using test::Pipe;

// Reads with a cancelled token until the transport says anything but Data.
std::pair<std::string, ReadResult::Status> read_stopped(Transport& transport) {
  CancellationToken stop;
  stop.cancel();
  std::string got;
  char buffer[4096];
  for (;;) {
    const ReadResult result = transport.read(buffer, sizeof buffer, stop);
    if (result.status != ReadResult::Status::Data) return {got, result.status};
    got.append(buffer, result.size);
  }
}

TEST(FdTransport, AStoppedReadGetsWhatWasWaitingOnlyWhenAskedTo) {
  struct Case {
    const char* name;
    std::size_t read_after_stop;
    std::string expected;
    ReadResult::Status end;
  };
  const Case cases[] = {
      {"stop at once", 0, "", ReadResult::Status::Stopped},
      {"what was waiting, then the writer's end", 64 * 1024, "last words", ReadResult::Status::End},
  };
  for (const Case& c : cases) {
    Pipe pipe;
    ASSERT_EQ(write_all_fd(pipe.write.get(), "last words"), 0);
    pipe.write.reset();
    FdTransport transport(std::move(pipe.read), UniqueFd(), c.read_after_stop);
    const auto [got, end] = read_stopped(transport);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
  }
}

TEST(FdTransport, AWriterThatNeverStopsCannotKeepAStoppedReaderBusy) {
  constexpr std::size_t kBound = 16 * 1024;
  Pipe pipe;
  const std::string chunk(4096, 'x');
  // Something is waiting before the first read.
  ASSERT_EQ(write_all_fd(pipe.write.get(), chunk), 0);
  std::atomic<bool> done{false};
  std::thread writer([fd = pipe.write.get(), &chunk, &done] {
    SigpipeGuard guard;
    while (!done && write_all_fd(fd, chunk) == 0) {
    }
  });
  std::size_t total = 0;
  ReadResult::Status end = ReadResult::Status::Data;
  {
    FdTransport transport(std::move(pipe.read), UniqueFd(), kBound);
    const auto [got, status] = read_stopped(transport);
    total = got.size();
    end = status;
    done = true;
  }
  // The reading end is gone: the writer's next write fails and it ends.
  writer.join();
  EXPECT_EQ(end, ReadResult::Status::Stopped);
  EXPECT_GT(total, 0u);
  // One read may take a buffer beyond the bound, never more.
  EXPECT_LE(total, kBound + 4096);
}

// A write to a peer that has gone away fails with the process alive and no
// SIGPIPE left behind, by either way of writing; a write that succeeds
// leaves none either.
TEST(FdTransport, AWriteToAPeerGoneAwayFailsWithoutASignalLeftPending) {
  const auto sigpipe_pending = [] {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  };
  const struct {
    const char* name;
    bool (FdTransport::*write)(std::string_view);
  } cases[] = {{"write", &FdTransport::write}, {"write_now", &FdTransport::write_now}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    FdTransport transport(std::move(pipe.read), std::move(pipe.write));
    Pipe gone;
    FdTransport orphan(UniqueFd(), std::move(gone.write));
    gone.read.reset();
    EXPECT_TRUE((transport.*c.write)("{}\n"));
    EXPECT_FALSE(sigpipe_pending());
    EXPECT_FALSE((orphan.*c.write)("{}\n"));
    EXPECT_FALSE(sigpipe_pending());
  }
}

}  // namespace
}  // namespace qv::rpc
