#include "runtime/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "runtime/unique_fd.h"
#include "test_util.h"

namespace qv {
namespace {

using test::Pipe;

bool sigpipe_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// Takes a SIGPIPE left pending on this thread, with SIGPIPE blocked.
void discard_pending_sigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec zero{0, 0};
  sigtimedwait(&pipe, nullptr, &zero);
}

TEST(FdIo, ReadWholeStopsPastTheLimitAndKeepsWhatItRead) {
  struct Case {
    std::size_t size;
    std::uint64_t limit;
    std::size_t expected_hint;  // what the caller believed the size to be
  };
  for (const Case& c : {Case{0, 10, 0}, Case{10, 10, 10}, Case{11, 10, 11}, Case{200'000, UINT64_MAX, 3},
                        Case{200'000, 100'000, 0}, Case{131'072, UINT64_MAX, 131'072},
                        Case{131'072 + 5'000, UINT64_MAX, 131'072}, Case{131'072 + 70'000, 131'072 + 69'999, 131'072}}) {
    SCOPED_TRACE(c.size);
    Pipe pipe;
    const std::string content(c.size, 'x');
    std::thread writer([&] {
      // A reader that stopped at the limit leaves the rest unwritten (EPIPE).
      SigpipeGuard guard;
      (void)write_all_fd(pipe.write.get(), content);
      pipe.write.reset();
    });
    std::string out = "prefix:";
    const int error = read_whole_fd(pipe.read.get(), out, c.limit, c.expected_hint);
    pipe.read.reset();
    writer.join();
    const int wanted = c.size > c.limit ? EFBIG : 0;
    EXPECT_EQ(error, wanted);
    if (wanted == 0) {
      EXPECT_EQ(out, "prefix:" + content);
    } else {
      // Past the limit: more than the limit is held, all of it the file's.
      EXPECT_GT(out.size() - 7, c.limit);
      EXPECT_EQ(out.substr(0, 7), "prefix:");
      EXPECT_EQ(out.find_first_not_of('x', 7), std::string::npos);
    }
  }
}

TEST(FdIo, ReadWholeReportsTheFailureOfARead) {
  std::string out;
  EXPECT_EQ(read_whole_fd(-1, out), EBADF);
  EXPECT_TRUE(out.empty());
}

TEST(FdIo, ReadFullFillsTheBufferUnlessTheEndComesFirst) {
  Pipe pipe;
  std::thread writer([&] {
    // Pieces smaller than the buffer: one read would come back short.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(write_all_fd(pipe.write.get(), "abc"), 0);
      std::this_thread::yield();
    }
    pipe.write.reset();
  });
  char buffer[8];
  EXPECT_EQ(read_full(pipe.read.get(), buffer, sizeof buffer), 8);
  EXPECT_EQ(std::string(buffer, 8), "abcabcab");
  EXPECT_EQ(read_full(pipe.read.get(), buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "cabc");
  writer.join();
}

TEST(FdIo, AWriteToAPipeWithoutReaderFailsWithEpipeAndRaisesNoSignal) {
  Pipe pipe;
  pipe.read.reset();
  {
    SigpipeGuard guard;
    EXPECT_EQ(write_all_fd(pipe.write.get(), "lost"), EPIPE);
  }
  // Reaching this line means the process survived; nothing is left pending.
  EXPECT_FALSE(sigpipe_pending());
}

// More pieces than one writev takes and more bytes than the pipe holds, so
// the write goes out in parts that end inside pieces; empty pieces are
// skipped.
TEST(FdIo, GatheredWritesArriveWholeAndInOrder) {
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    texts.push_back(i % 7 == 0 ? std::string() : std::string(i % 97 + 1, static_cast<char>('a' + i % 26)));
  }
  texts.push_back(std::string(300000, 'z'));
  std::vector<std::string_view> pieces(texts.begin(), texts.end());
  std::string expected;
  for (const std::string& text : texts) expected += text;

  Pipe pipe;
  std::string got;
  std::thread reader([&] { ASSERT_EQ(read_whole_fd(pipe.read.get(), got), 0); });
  EXPECT_EQ(write_all_fd(pipe.write.get(), std::span<const std::string_view>(pieces)), 0);
  pipe.write.reset();
  reader.join();
  EXPECT_EQ(got, expected);

  Pipe lone;
  lone.read.reset();
  SigpipeGuard guard;
  EXPECT_EQ(write_all_fd(lone.write.get(), std::span<const std::string_view>(pieces)), EPIPE);
}

TEST(FdIo, TheGuardLeavesASigpipeThatWasPendingBeforeIt) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  pthread_kill(pthread_self(), SIGPIPE);
  ASSERT_TRUE(sigpipe_pending());
  {
    Pipe pipe;
    pipe.read.reset();
    SigpipeGuard guard;
    EXPECT_EQ(write_all_fd(pipe.write.get(), "lost"), EPIPE);
  }
  EXPECT_TRUE(sigpipe_pending());
  discard_pending_sigpipe();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST(FdIo, ReadUntilBlockedTellsMoreToComeFromTheEnd) {
  Pipe pipe;
  ASSERT_EQ(set_nonblocking(pipe.read.get()), 0);
  std::string got;
  const auto take = [&](std::string_view piece) { got.append(piece); };
  EXPECT_EQ(read_until_blocked(pipe.read.get(), take), 1);
  ASSERT_EQ(write_all_fd(pipe.write.get(), "first"), 0);
  EXPECT_EQ(read_until_blocked(pipe.read.get(), take), 1);
  EXPECT_EQ(got, "first");
  ASSERT_EQ(write_all_fd(pipe.write.get(), "+last"), 0);
  pipe.write.reset();
  EXPECT_EQ(read_until_blocked(pipe.read.get(), take), 0);
  EXPECT_EQ(got, "first+last");
  EXPECT_EQ(read_until_blocked(-1, take), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(FdIo, SetNonblockingTurnsTheFlagBothWays) {
  Pipe pipe;
  ASSERT_EQ(set_nonblocking(pipe.read.get()), 0);
  EXPECT_NE(::fcntl(pipe.read.get(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(set_nonblocking(pipe.read.get(), false), 0);
  EXPECT_EQ(::fcntl(pipe.read.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(set_nonblocking(-1), EBADF);
}

TEST(FdIo, AWaitEndsWhenTheDescriptorIsReadyOrTheStopFires) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sockets), 0);
  UniqueFd near(sockets[0]), far(sockets[1]);
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

  std::thread stopper([&] { signal_wake_fd(stop.get()); });
  EXPECT_FALSE(wait_ready_or_stopped(near.get(), POLLIN, stop.get()));
  stopper.join();

  ASSERT_TRUE(send_all_or_stopped(far.get(), "ping", -1));
  EXPECT_TRUE(wait_ready_or_stopped(near.get(), POLLIN, -1));
  // A stop already fired wins over a descriptor that is ready too.
  EXPECT_FALSE(wait_ready_or_stopped(near.get(), POLLIN, stop.get()));
}

TEST(FdIo, SendingWaitsForRoomAndGivesUpOnStopOrAClosedPeer) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sockets), 0);
  UniqueFd near(sockets[0]), far(sockets[1]);
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

  // Far more than the socket buffers hold: the sender must wait for room.
  const std::string big(8 << 20, 'b');
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    while (received.size() < big.size() && wait_ready_or_stopped(far.get(), POLLIN, -1)) {
      const ssize_t n = ::recv(far.get(), buffer, sizeof buffer, 0);
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(send_all_or_stopped(near.get(), big, stop.get()));
  reader.join();
  EXPECT_EQ(received.size(), big.size());

  // Nobody reads now: the stop ends the wait for room.
  std::thread stopper([&] { signal_wake_fd(stop.get()); });
  EXPECT_FALSE(send_all_or_stopped(near.get(), big, stop.get()));
  stopper.join();

  far.reset();
  EXPECT_FALSE(send_all_or_stopped(near.get(), "gone", -1));
  EXPECT_FALSE(sigpipe_pending());
}

}  // namespace
}  // namespace qv
