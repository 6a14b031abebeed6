#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "ssh/connection.h"
#include "ssh/relay.h"
#include "ssh_test_env.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

struct Collected {
  std::string out;
  std::string err;
  std::vector<ChannelMessage::Kind> tail;  // every message kind other than data
  std::optional<std::uint32_t> exit_code;
};

Collected collect(SshChannel& channel) {
  Collected collected;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (auto message = channel.recv(deadline)) {
    switch (message->kind) {
      case ChannelMessage::Kind::Data:
        collected.out += message->bytes;
        break;
      case ChannelMessage::Kind::ExtendedData:
        collected.err += message->bytes;
        break;
      case ChannelMessage::Kind::ExitStatus:
        collected.exit_code = message->code;
        [[fallthrough]];
      default:
        collected.tail.push_back(message->kind);
    }
  }
  return collected;
}

Collected exec(SshConnection& connection, const std::string& command) {
  SshChannel channel = connection.open_session_channel(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  channel.request_exec(command, true, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  return collect(channel);
}

class SshConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
    server_ = test::ssh_test_server();
  }
  test::SshTestServer server_;
};

TEST_F(SshConnectionTest, ExecDeliversBothStreamsThenEndOfFileExitStatusAndClose) {
  auto connection = test::password_connection(server_.port);
  const Collected result = exec(*connection, "printf out; printf err >&2; exit 3");
  EXPECT_EQ(result.out, "out");
  EXPECT_EQ(result.err, "err");
  EXPECT_EQ(result.exit_code, 3u);
  EXPECT_EQ(result.tail, (std::vector{ChannelMessage::Kind::Eof, ChannelMessage::Kind::ExitStatus,
                                      ChannelMessage::Kind::Close}));
}

TEST_F(SshConnectionTest, ManyChannelsCarryLargeStreamsBothWaysAtOnce) {
  auto connection = test::password_connection(server_.port);
  // Output far larger than a channel's inbox and window, on several channels.
  std::vector<std::future<Collected>> readers;
  for (int i = 0; i < 6; ++i) {
    readers.push_back(std::async(std::launch::async, [&] { return exec(*connection, "head -c 6000000 /dev/zero"); }));
  }
  // Input larger than the outbox, echoed back by cat.
  SshChannel cat = connection->open_session_channel();
  cat.request_exec("cat", true);
  std::string input;
  for (int i = 0; i < 300'000; ++i) input += "linha " + std::to_string(i) + "\n";
  // In pieces of uneven sizes, handed over and copied in turn, most of them
  // written by the I/O thread in several goes as the window allows.
  auto writer = std::async(std::launch::async, [&] {
    std::size_t at = 0;
    for (std::size_t piece = 0; at < input.size(); ++piece) {
      const std::size_t size = std::min<std::size_t>(input.size() - at, 65'537 * (1 + piece % 5));
      if (piece % 2 == 0) {
        cat.write(input.substr(at, size));
      } else {
        cat.write(std::string_view(input).substr(at, size));
      }
      at += size;
    }
    cat.send_eof();
  });
  const Collected echoed = collect(cat);
  writer.get();
  EXPECT_EQ(echoed.out.size(), input.size());
  EXPECT_TRUE(echoed.out == input);
  for (auto& reader : readers) EXPECT_EQ(reader.get().out.size(), 6'000'000u);
}

TEST_F(SshConnectionTest, OutputOfACommandThatEndsWithoutReadingItsInputIsReadWhole) {
  auto connection = test::password_connection(server_.port);
  SshChannel channel = connection->open_session_channel();
  // The command never reads its input: the server's window for it fills up
  // and the rest waits in the outbox when the command ends, so a write is
  // still pending when its output, end and close arrive together.
  channel.request_exec("sleep 0.5; printf 'the whole tail'; printf 'and its errors' >&2; exit 7", true);
  auto writer = std::async(std::launch::async, [&] {
    const std::string piece(1 << 20, 'x');
    try {
      for (int i = 0; i < 64; ++i) channel.write(piece, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    } catch (const SshError&) {
      return true;
    }
    return false;
  });
  const Collected result = collect(channel);
  EXPECT_EQ(result.out, "the whole tail");
  EXPECT_EQ(result.err, "and its errors");
  EXPECT_EQ(result.exit_code, 7u);
  // A server may close a channel without its end of file first (sshd does
  // so now and then when input is still pending), never with more.
  std::vector<ChannelMessage::Kind> tail = result.tail;
  if (!tail.empty() && tail.front() == ChannelMessage::Kind::Eof) tail.erase(tail.begin());
  EXPECT_EQ(tail, (std::vector{ChannelMessage::Kind::ExitStatus, ChannelMessage::Kind::Close}));
  // Input the command never took is refused, not silently dropped.
  EXPECT_TRUE(writer.get());
}

TEST_F(SshConnectionTest, ARequestNotWaitedForIsNeverFailedByTheEndOfItsCommand) {
  // Commands that end at once, started without waiting for the server's
  // reply, on more channels side by side than the machine has cores: the
  // channel often ends before the thread that made the request has seen it
  // on its way. Eight channels a connection stay within the server's
  // sessions per connection.
  std::vector<std::shared_ptr<SshConnection>> connections;
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < (2 * cores + 7) / 8; ++i) connections.push_back(test::password_connection(server_.port));
  std::atomic<int> refused{0};
  std::atomic<int> without_status{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8 * connections.size(); ++t) {
    threads.emplace_back([&, connection = connections[t / 8]] {
      for (int i = 0; i < 40; ++i) {
        try {
          SshChannel channel = connection->open_session_channel(std::chrono::steady_clock::now() + std::chrono::seconds(10));
          channel.request_exec("exit 5", false, std::chrono::steady_clock::now() + std::chrono::seconds(10));
          if (collect(channel).exit_code != 5u) ++without_status;
        } catch (const SshError&) {
          ++refused;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(without_status.load(), 0);
}

TEST_F(SshConnectionTest, RefusedRequestAndChannelFailuresAreErrors) {
  auto connection = test::password_connection(server_.port);
  SshChannel channel = connection->open_session_channel();
  EXPECT_THROW(channel.request_subsystem("no-such-subsystem", true, std::chrono::steady_clock::now() + std::chrono::seconds(10)),
               SshError);
  // Nothing listens on the listener's port once it is closed.
  std::uint16_t closed_port;
  {
    test::TestListener listener;
    closed_port = listener.port();
  }
  EXPECT_THROW(connection->open_direct_tcpip("127.0.0.1", closed_port, "127.0.0.1", 0,
                                             std::chrono::steady_clock::now() + std::chrono::seconds(10)),
               SshError);
}

TEST_F(SshConnectionTest, DirectTcpipRelayReachesTheServerItself) {
  auto connection = test::password_connection(server_.port);
  auto [ours, relayed] = stream_socket_pair();
  {
    ChannelRelay relay(connection->open_direct_tcpip("127.0.0.1", server_.port, "127.0.0.1", 0), std::move(relayed));
    std::string banner;
    while (banner.find('\n') == std::string::npos) {
      pollfd readable{ours.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, 5000), 1);
      char buffer[256];
      const ssize_t n = ::recv(ours.get(), buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0);
      banner.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(banner.starts_with("SSH-2.0-OpenSSH")) << banner;
  }
  // Once the relay is gone its socket reads end of file.
  char byte;
  pollfd readable{ours.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  EXPECT_EQ(::recv(ours.get(), &byte, 1, 0), 0);
}

TEST_F(SshConnectionTest, DisconnectSendsTheMessageAndEndsChannels) {
  auto connection = test::password_connection(server_.port);
  SshChannel channel = connection->open_session_channel();
  channel.request_exec("sleep 30", true);
  const auto count_disconnects = [&] {
    const std::string log = test::read_file(server_.log);
    std::size_t count = 0;
    for (std::size_t at = log.find(":11: Bye Bye"); at != std::string::npos; at = log.find(":11: Bye Bye", at + 1)) {
      ++count;
    }
    return count;
  };
  const std::size_t before = count_disconnects();
  connection->disconnect();
  EXPECT_TRUE(connection->is_closed());
  EXPECT_FALSE(channel.recv(std::chrono::steady_clock::now() + std::chrono::seconds(5)).has_value() &&
               channel.recv(std::chrono::steady_clock::now() + std::chrono::seconds(5)).has_value());
  EXPECT_THROW(connection->open_session_channel(), SshError);
  bool logged = false;
  for (int i = 0; i < 200 && !logged; ++i) {
    logged = count_disconnects() > before;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logged) << "the server did not log the disconnect (reason 11)";
}

TEST_F(SshConnectionTest, LostServerEndsTheConnection) {
  struct Case {
    const char* name;
    bool freeze;  // the server goes silent instead of away
  };
  for (const Case c : {Case{"cut", false}, Case{"silent", true}}) {
    SCOPED_TRACE(c.name);
    test::TcpProxy proxy(server_.port);
    SshConnectionOptions options;
    // Short enough for a test, long enough for a busy machine's server to
    // answer within three rounds while the connection is healthy.
    options.keepalive_interval = std::chrono::milliseconds(400);
    auto connection = test::password_connection(proxy.port(), options);
    SshChannel channel = connection->open_session_channel();
    channel.request_exec("sleep 30", true);
    if (c.freeze) {
      proxy.freeze();
    } else {
      proxy.cut();
    }
    // The channel ends (with its close) within a few keepalive rounds.
    std::vector<ChannelMessage::Kind> kinds;
    while (auto message = channel.recv(std::chrono::steady_clock::now() + std::chrono::seconds(10))) kinds.push_back(message->kind);
    EXPECT_EQ(kinds, std::vector{ChannelMessage::Kind::Close});
    for (int i = 0; i < 500 && !connection->is_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(connection->is_closed());
  }
}

TEST_F(SshConnectionTest, DeadlineAndTokenEndWaitsOnAChannel) {
  auto connection = test::password_connection(server_.port);
  SshChannel channel = connection->open_session_channel();
  channel.request_exec("sleep 30", true);
  EXPECT_THROW(channel.recv(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)), SshTimeout);
  CancellationToken token;
  auto waiting = std::async(std::launch::async, [&] { channel.recv(kNoDeadline, &token); });
  token.cancel();
  EXPECT_THROW(waiting.get(), SshCanceled);
  // Closing here ends the reader at once.
  auto reader = std::async(std::launch::async, [&] { return channel.recv(); });
  channel.close();
  EXPECT_FALSE(reader.get().has_value());
}

}  // namespace
}  // namespace qv
