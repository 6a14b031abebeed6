#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "runtime/cancellation.h"
#include "runtime/waits.h"
#include "ssh/session.h"
#include "ssh/sftp_client.h"
#include "ssh/wire.h"

namespace qv {
namespace {

// The server side of an in-memory SFTP stream, driven by the test.
class FakeServer {
 public:
  struct Packet {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::string body;
  };

  std::unique_ptr<SftpStream> client_stream() { return std::make_unique<ClientEnd>(state_); }

  // The next whole packet the client sent.
  std::optional<Packet> next_packet(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(state_->mutex);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (state_->to_server.size() >= 4) {
        const std::uint32_t length = wire::Reader(std::string_view(state_->to_server).substr(0, 4)).u32();
        if (state_->to_server.size() >= 4 + length) {
          const std::string packet = state_->to_server.substr(4, length);
          state_->to_server.erase(0, 4 + length);
          wire::Reader reader(packet);
          Packet out;
          out.type = reader.u8();
          if (out.type != 1) out.id = reader.u32();
          out.body = std::string(reader.rest());
          return out;
        }
      }
      if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

  void send_raw(std::string bytes) {
    std::lock_guard lock(state_->mutex);
    state_->to_client.push_back(std::move(bytes));
    state_->changed.notify_all();
  }

  void reply(std::uint8_t type, std::optional<std::uint32_t> id, std::string_view body) {
    std::string packet;
    wire::put_u32(packet, static_cast<std::uint32_t>(1 + (id ? 4 : 0) + body.size()));
    wire::put_u8(packet, type);
    if (id) wire::put_u32(packet, *id);
    packet.append(body);
    send_raw(std::move(packet));
  }

  void status(std::uint32_t id, std::uint32_t code, std::string_view message = "") {
    std::string body;
    wire::put_u32(body, code);
    wire::put_string(body, message);
    wire::put_string(body, "en");
    reply(101, id, body);
  }

  void end() {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    state_->changed.notify_all();
  }

  // Answers the version request with these extensions (and the limits
  // request when asked for).
  void handshake(std::vector<std::pair<std::string, std::string>> extensions = {},
                 std::optional<std::uint64_t> max_packet = std::nullopt, std::uint64_t max_write = 0) {
    ASSERT_EQ(next_packet()->type, 1);
    std::string body;
    wire::put_u32(body, 3);
    for (const auto& [name, data] : extensions) {
      wire::put_string(body, name);
      wire::put_string(body, data);
    }
    reply(2, std::nullopt, body);
    if (max_packet) {
      const auto limits = next_packet();
      ASSERT_EQ(limits->type, 200);
      std::string answer;
      wire::put_u64(answer, *max_packet);
      wire::put_u64(answer, 0);
      wire::put_u64(answer, max_write);
      wire::put_u64(answer, 64);
      reply(201, limits->id, answer);
    }
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::string to_server;
    std::deque<std::string> to_client;
    bool ended = false;
  };

  class ClientEnd final : public SftpStream {
   public:
    explicit ClientEnd(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void send(std::string bytes, const SftpCall&) override {
      std::lock_guard lock(state_->mutex);
      if (state_->ended) throw SftpError(SftpError::Kind::ConnectionLost, "fechado");
      state_->to_server.append(bytes);
      state_->changed.notify_all();
    }
    std::optional<std::string> receive() override {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return state_->ended || !state_->to_client.empty(); });
      if (state_->to_client.empty()) return std::nullopt;
      std::string bytes = std::move(state_->to_client.front());
      state_->to_client.pop_front();
      return bytes;
    }
    void close() override {
      std::lock_guard lock(state_->mutex);
      state_->ended = true;
      state_->changed.notify_all();
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string attrs_with_size(std::uint64_t size) {
  std::string body;
  wire::put_u32(body, 1);
  wire::put_u64(body, size);
  return body;
}

std::string path_of(const FakeServer::Packet& packet) { return std::string(wire::Reader(packet.body).string()); }

class SftpClientFake : public ::testing::Test {
 protected:
  void TearDown() override { clear_wait_overrides(); }

  std::shared_ptr<SftpClient> start(std::vector<std::pair<std::string, std::string>> extensions = {},
                                    std::optional<std::uint64_t> max_packet = std::nullopt, std::uint64_t max_write = 0) {
    auto client = std::async(std::launch::async, [&] { return SftpClient::start(server_.client_stream()); });
    server_.handshake(std::move(extensions), max_packet, max_write);
    return client.get();
  }

  FakeServer server_;
};

TEST_F(SftpClientFake, ExtensionsAreRecognisedOnlyWithTheirVersion) {
  auto client = start({{"posix-rename@openssh.com", "1"}, {"statvfs@openssh.com", "1"}, {"fsync@openssh.com", "1"},
                       {"hardlink@openssh.com", "2"}});
  EXPECT_EQ(client->server_version(), 3u);
  EXPECT_TRUE(client->extensions().posix_rename);
  EXPECT_TRUE(client->extensions().fsync);
  EXPECT_FALSE(client->extensions().statvfs);
  EXPECT_FALSE(client->extensions().hardlink);
  EXPECT_FALSE(client->extensions().limits);
  EXPECT_EQ(client->packet_limit(), kSftpPacketLimit);
}

TEST_F(SftpClientFake, ServerLimitsLowerThePacketLimitOnly) {
  struct Case {
    std::uint64_t max_packet;
    std::uint32_t expected;
  };
  for (const Case c : {Case{1'048'576, kSftpPacketLimit}, Case{32'768, 32'768}, Case{0, kSftpPacketLimit}}) {
    FakeServer server;
    auto pending = std::async(std::launch::async, [&] { return SftpClient::start(server.client_stream()); });
    server.handshake({{"limits@openssh.com", "1"}}, c.max_packet);
    auto client = pending.get();
    EXPECT_EQ(client->packet_limit(), c.expected);
    EXPECT_EQ(client->server_limits().max_open_handles, 64u);
  }
}

TEST_F(SftpClientFake, RepliesReachTheirRequestsInAnyOrder) {
  auto client = start();
  auto first = std::async(std::launch::async, [&] { return client->stat("/a").size; });
  auto second = std::async(std::launch::async, [&] { return client->stat("/b").size; });
  auto p1 = server_.next_packet();
  auto p2 = server_.next_packet();
  ASSERT_TRUE(p1 && p2);
  EXPECT_NE(p1->id, p2->id);
  // Answered in reverse order of arrival, each with its path's size.
  for (const auto* packet : {&*p2, &*p1}) {
    server_.reply(105, packet->id, attrs_with_size(path_of(*packet) == "/a" ? 10 : 20));
  }
  EXPECT_EQ(first.get(), 10u);
  EXPECT_EQ(second.get(), 20u);
}

// The stream cuts the server's bytes wherever it likes: a length field, a
// request id or a body may each arrive in several pieces, and one piece may
// hold the end of one reply and the start of the next.
TEST(SftpClientStream, RepliesCutAtAnyByteReachTheirRequestsWhole) {
  const std::string payload(70'000, 'p');
  for (const std::size_t piece : {1u, 3u, 4u, 5u, 9u, 4096u, 1u << 20}) {
    SCOPED_TRACE(piece);
    FakeServer server;
    auto pending = std::async(std::launch::async, [&] { return SftpClient::start(server.client_stream()); });
    server.handshake();
    auto client = pending.get();
    auto size = std::async(std::launch::async, [&] { return client->stat("/a").size; });
    const auto stat = server.next_packet();
    auto data = std::async(std::launch::async, [&] { return client->read(SftpHandle{"h"}, 0, 100'000); });
    const auto read = server.next_packet();
    ASSERT_TRUE(stat && read);

    const auto encode = [](std::uint8_t type, std::uint32_t id, std::string_view body) {
      std::string packet;
      wire::put_u32(packet, static_cast<std::uint32_t>(5 + body.size()));
      wire::put_u8(packet, type);
      wire::put_u32(packet, id);
      packet.append(body);
      return packet;
    };
    std::string data_body;
    wire::put_string(data_body, payload);
    const std::string bytes = encode(105, stat->id, attrs_with_size(42)) + encode(103, read->id, data_body);
    for (std::size_t at = 0; at < bytes.size(); at += piece) server.send_raw(bytes.substr(at, piece));

    EXPECT_EQ(size.get(), 42u);
    EXPECT_EQ(data.get(), payload);
    EXPECT_FALSE(client->is_closed());
  }
}

// A server that holds a request past the limit holds its channel: a client
// that can open another gives the held one up, fails what waits on it, and
// sends what comes next to the new channel, where a handle of the old one
// means nothing.
TEST_F(SftpClientFake, AChannelHoldingARequestIsGivenUpForANewOne) {
  FakeServer first;
  FakeServer second;
  int reopened = 0;
  SftpReopen reopen = [&](const SftpCall&) {
    ++reopened;
    return second.client_stream();
  };
  auto pending = std::async(std::launch::async, [&] {
    return SftpClient::start(first.client_stream(), {}, nullptr, reopen);
  });
  first.handshake();
  auto client = pending.get();

  // A file opened on the first channel.
  auto opened = std::async(std::launch::async, [&] { return client->open("/f", kSftpRead); });
  const auto open_request = first.next_packet();
  ASSERT_TRUE(open_request);
  std::string handle_body;
  wire::put_string(handle_body, "1");
  first.reply(102, open_request->id, handle_body);
  const SftpHandle handle = opened.get();

  override_wait("sftp.request", std::chrono::milliseconds(150));
  // Held, with a second request waiting behind it on the same channel. That
  // one's own limit is far off: only giving the channel up ends it in time,
  // as the time-out the held one met (the channel's end alone would make it
  // a lost connection).
  const auto sent = std::chrono::steady_clock::now();
  auto held = std::async(std::launch::async, [&] { return client->stat("/fifo"); });
  ASSERT_TRUE(first.next_packet());
  override_wait("sftp.request", std::chrono::seconds(30));
  auto behind = std::async(std::launch::async, [&] { return client->stat("/behind"); });
  ASSERT_TRUE(first.next_packet());
  for (auto* waiting : {&held, &behind}) {
    try {
      (void)waiting->get();
      ADD_FAILURE() << "answered";
    } catch (const SftpError& error) {
      EXPECT_EQ(error.kind, SftpError::Kind::Timeout) << error.what();
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));
  EXPECT_EQ(client->channels_given_up(), 1u);
  EXPECT_FALSE(client->is_closed());

  // The next request opens the new channel and goes there.
  clear_wait_overrides();
  auto next = std::async(std::launch::async, [&] { return client->stat("/next").size; });
  second.handshake();
  const auto stat = second.next_packet();
  ASSERT_TRUE(stat);
  EXPECT_EQ(path_of(*stat), "/next");
  second.reply(105, stat->id, attrs_with_size(7));
  EXPECT_EQ(next.get(), std::optional<std::uint64_t>(7));
  EXPECT_EQ(reopened, 1);

  // The first channel's handle is refused, and never reaches the new server.
  try {
    (void)client->read(handle, 0, 10);
    ADD_FAILURE() << "a handle of the channel given up was sent";
  } catch (const SftpError& error) {
    EXPECT_EQ(error.kind, SftpError::Kind::ConnectionLost);
  }
  EXPECT_FALSE(second.next_packet(std::chrono::milliseconds(100)));
  // A late answer on the old channel changes nothing.
  first.status(open_request->id, kSftpOk);
}

TEST_F(SftpClientFake, UnansweredRequestTimesOutAndItsLateReplyIsDropped) {
  auto client = start();
  override_wait("sftp.request", std::chrono::milliseconds(100));
  try {
    client->realpath(".");
    FAIL();
  } catch (const SftpError& error) {
    EXPECT_EQ(error.kind, SftpError::Kind::Timeout);
  }
  const auto late = server_.next_packet();
  std::string names;
  wire::put_u32(names, 1);
  wire::put_string(names, "/late");
  wire::put_string(names, "");
  wire::put_u32(names, 0);
  server_.reply(104, late->id, names);

  // The next request has the usual limit, so that a busy machine does not
  // make it time out as well.
  clear_wait_overrides();
  auto next = std::async(std::launch::async, [&] { return client->realpath("x"); });
  const auto asked = server_.next_packet();
  std::string answer;
  wire::put_u32(answer, 1);
  wire::put_string(answer, "/home/x");
  wire::put_string(answer, "");
  wire::put_u32(answer, 0);
  server_.reply(104, asked->id, answer);
  EXPECT_EQ(next.get(), "/home/x");
}

TEST_F(SftpClientFake, CallerDeadlineAndTokenEndTheWait) {
  auto client = start();
  try {
    client->stat("/a", SftpCall{std::chrono::steady_clock::now() + std::chrono::milliseconds(50), nullptr});
    FAIL();
  } catch (const SftpError& error) {
    EXPECT_EQ(error.kind, SftpError::Kind::Timeout);
  }
  CancellationToken token;
  auto canceled = std::async(std::launch::async, [&] { client->stat("/b", SftpCall{kNoDeadline, &token}); });
  ASSERT_TRUE(server_.next_packet());
  ASSERT_TRUE(server_.next_packet());
  token.cancel();
  try {
    canceled.get();
    FAIL();
  } catch (const SftpError& error) {
    EXPECT_EQ(error.kind, SftpError::Kind::Canceled);
  }
}

TEST_F(SftpClientFake, StatusRepliesBecomeErrorsAndEndOfFileIsNone) {
  auto client = start();
  auto missing = std::async(std::launch::async, [&] { client->stat("/missing"); });
  server_.status(server_.next_packet()->id, kSftpNoSuchFile, "No such file");
  try {
    missing.get();
    FAIL();
  } catch (const SftpError& error) {
    EXPECT_EQ(error.kind, SftpError::Kind::Status);
    EXPECT_EQ(error.status, kSftpNoSuchFile);
    EXPECT_EQ(error.server_message, "No such file");
  }
  auto read = std::async(std::launch::async, [&] { return client->read(SftpHandle{"h"}, 0, 10); });
  server_.status(server_.next_packet()->id, kSftpEof);
  EXPECT_FALSE(read.get());
}

TEST_F(SftpClientFake, WritesAreSplitAndKeptInFlightTogether) {
  auto client = start({{"limits@openssh.com", "1"}}, 1'048'576, 1000);
  EXPECT_EQ(client->max_write_length(1), 1000u);
  const std::string data(2500, 'z');
  auto written = std::async(std::launch::async, [&] { client->write(SftpHandle{"h"}, 100, data); });
  std::vector<FakeServer::Packet> packets;
  for (int i = 0; i < 3; ++i) packets.push_back(*server_.next_packet());
  std::uint64_t expected_offset = 100;
  std::size_t total = 0;
  for (const auto& packet : packets) {
    EXPECT_EQ(packet.type, 6);
    wire::Reader reader(packet.body);
    EXPECT_EQ(reader.string(), "h");
    EXPECT_EQ(reader.u64(), expected_offset);
    const std::size_t length = reader.string().size();
    expected_offset += length;
    total += length;
  }
  EXPECT_EQ(total, data.size());
  // All three were sent before the first answer.
  for (const auto& packet : packets) server_.status(packet.id, kSftpOk);
  written.get();
}

std::uint64_t read_offset(const FakeServer::Packet& packet) {
  wire::Reader reader(packet.body);
  reader.string();
  return reader.u64();
}

void send_data(FakeServer& server, std::uint32_t id, std::string_view bytes) {
  std::string body;
  wire::put_string(body, bytes);
  server.reply(103, id, body);
}

TEST_F(SftpClientFake, PipelinedReadsArriveInOffsetOrderAndResumeAfterAShortAnswer) {
  auto client = start();
  std::string received;
  auto reading = std::async(std::launch::async, [&] {
    return client->read_pipelined(SftpHandle{"h"}, 0, 10, 3, [&](std::string_view data) {
      received.append(data);
      return true;
    });
  });
  std::vector<FakeServer::Packet> first;
  for (int i = 0; i < 3; ++i) first.push_back(*server_.next_packet());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_offset(first[i]), 10u * i);
  // Answered last to first; the first answer is short.
  send_data(server_, first[2].id, std::string(10, 'c'));
  send_data(server_, first[1].id, std::string(10, 'b'));
  send_data(server_, first[0].id, "aaaaa");
  // The pipeline starts again right after the five bytes.
  std::vector<FakeServer::Packet> second;
  for (int i = 0; i < 3; ++i) second.push_back(*server_.next_packet());
  EXPECT_EQ(read_offset(second[0]), 5u);
  EXPECT_EQ(read_offset(second[1]), 15u);
  send_data(server_, second[0].id, std::string(10, 'd'));
  server_.status(second[1].id, kSftpEof);
  EXPECT_EQ(reading.get(), 15u);
  EXPECT_EQ(received, "aaaaa" + std::string(10, 'd'));
}

TEST_F(SftpClientFake, PipelinedReadStopsOnRequestAndOnAFailedAnswer) {
  auto client = start();
  auto stopped = std::async(std::launch::async, [&] {
    return client->read_pipelined(SftpHandle{"h"}, 7, 4, 2, [](std::string_view) { return false; });
  });
  const auto a = *server_.next_packet();
  ASSERT_TRUE(server_.next_packet());
  EXPECT_EQ(read_offset(a), 7u);
  send_data(server_, a.id, "wxyz");
  EXPECT_EQ(stopped.get(), 4u);

  auto denied = std::async(std::launch::async, [&] {
    return client->read_pipelined(SftpHandle{"h"}, 0, 4, 2, [](std::string_view) { return true; });
  });
  const auto b = *server_.next_packet();
  ASSERT_TRUE(server_.next_packet());
  server_.status(b.id, kSftpPermissionDenied, "denied");
  try {
    denied.get();
    FAIL();
  } catch (const SftpError& error) {
    EXPECT_EQ(error.status, kSftpPermissionDenied);
  }
}

TEST_F(SftpClientFake, WriterKeepsItsWindowAcrossPiecesAndCountsAnswers) {
  auto client = start({{"limits@openssh.com", "1"}}, 1'048'576, 1000);
  SftpWriter writer(*client, SftpHandle{"h"}, 2);
  auto writing = std::async(std::launch::async, [&] {
    writer.write(0, std::string(1500, 'a'));  // two requests, both in flight
    writer.write(1500, std::string(500, 'b'));  // waits for the first answer
    writer.finish();
  });
  const auto first = *server_.next_packet();
  const auto second = *server_.next_packet();
  EXPECT_FALSE(server_.next_packet(std::chrono::milliseconds(30))) << "a third request beyond the window";
  server_.status(first.id, kSftpOk);
  const auto third = *server_.next_packet();
  EXPECT_EQ(read_offset(third), 1500u);
  server_.status(second.id, kSftpOk);
  server_.status(third.id, kSftpOk);
  writing.get();
  EXPECT_EQ(writer.acknowledged(), 2000u);
  EXPECT_EQ(writer.requests(), 3u);

  SftpWriter failing(*client, SftpHandle{"h"}, 4);
  auto refused = std::async(std::launch::async, [&] {
    failing.write(0, "x");
    failing.finish();
  });
  server_.status(server_.next_packet()->id, kSftpFailure, "disk full");
  EXPECT_THROW(refused.get(), SftpError);
  EXPECT_EQ(failing.acknowledged(), 0u);
}

TEST_F(SftpClientFake, BrokenStreamFailsWaitingAndLaterRequests) {
  auto client = start();
  auto waiting = std::async(std::launch::async, [&] { client->stat("/a"); });
  ASSERT_TRUE(server_.next_packet());
  // A packet longer than the client accepts ends the stream.
  std::string huge;
  wire::put_u32(huge, kSftpPacketLimit + 1);
  server_.send_raw(huge);
  try {
    waiting.get();
    FAIL();
  } catch (const SftpError& error) {
    EXPECT_EQ(error.kind, SftpError::Kind::ConnectionLost);
  }
  EXPECT_TRUE(client->is_closed());
  EXPECT_THROW(client->stat("/b"), SftpError);
}

TEST_F(SftpClientFake, RequestLargerThanThePacketLimitIsRefusedLocally) {
  auto client = start();
  try {
    client->stat(std::string(kSftpPacketLimit, 'a'));
    FAIL();
  } catch (const SftpError& error) {
    EXPECT_EQ(error.kind, SftpError::Kind::Protocol);
  }
  EXPECT_FALSE(server_.next_packet(std::chrono::milliseconds(20)));
}

TEST_F(SftpClientFake, HomeFolderFallsBackToTheRoot) {
  auto client = start();
  std::string names;
  wire::put_u32(names, 1);
  wire::put_string(names, "/home/ana");
  wire::put_string(names, "");
  wire::put_u32(names, 0);
  auto home = std::async(std::launch::async, [&] { return resolve_sftp_home(*client); });
  const auto asked = server_.next_packet();
  EXPECT_EQ(asked->type, 16);
  EXPECT_EQ(path_of(*asked), ".");
  server_.reply(104, asked->id, names);
  EXPECT_EQ(home.get(), "/home/ana");

  // Whatever the failure, the answer is "/".
  auto refused = std::async(std::launch::async, [&] { return resolve_sftp_home(*client); });
  server_.status(server_.next_packet()->id, kSftpFailure, "no");
  EXPECT_EQ(refused.get(), "/");
  override_wait("sftp.request", std::chrono::milliseconds(50));
  EXPECT_EQ(resolve_sftp_home(*client), "/");
}

}  // namespace
}  // namespace qv
