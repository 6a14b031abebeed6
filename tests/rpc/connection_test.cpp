// The message channel against a peer played by the test over a socket pair:
// answers matched in any order, the peer's messages delivered in order and
// its requests answered, time limits and cancellation, and the end of the
// stream failing every waiting call.
#include "rpc/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../runtime/test_util.h"
#include "json/json.h"
#include "logging/log.h"
#include "runtime/unique_fd.h"

namespace qv::rpc {
namespace {

using namespace std::chrono_literals;

// The far end of the connection, driven by the test.
class Peer {
 public:
  explicit Peer(Framing framing) : framing_(framing), decoder_(make_decoder(framing)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    client_.reset(fds[0]);
    own_.reset(fds[1]);
  }

  // The connection's side: one socket, read and written through two
  // descriptors.
  std::unique_ptr<Transport> transport() {
    UniqueFd reading(::fcntl(client_.get(), F_DUPFD_CLOEXEC, 3));
    return std::make_unique<FdTransport>(std::move(reading), std::move(client_));
  }

  // The next message the connection sent; null when none comes in time.
  Json next() {
    const std::optional<std::string> text = next_text();
    return text ? Json::parse(*text) : Json(nullptr);
  }

  // The next message as its bytes.
  std::optional<std::string> next_text() {
    for (;;) {
      if (auto message = decoder_->next()) return message;
      pollfd entry{own_.get(), POLLIN, 0};
      if (::poll(&entry, 1, 5000) != 1) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(own_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      decoder_->feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
  }

  // True when nothing more arrives within a short look.
  bool quiet() {
    if (decoder_->buffered() != 0) return false;
    pollfd entry{own_.get(), POLLIN, 0};
    return ::poll(&entry, 1, 50) == 0;
  }

  void send(const Json& message) {
    std::string framed;
    encode(framing_, framed, message.dump());
    send_raw(framed);
  }
  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(own_.get(), bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close() { own_.reset(); }
  // Ends what the connection reads while still reading what it writes.
  void end_output() { ::shutdown(own_.get(), SHUT_WR); }

 private:
  Framing framing_;
  std::unique_ptr<Decoder> decoder_;
  UniqueFd client_;
  UniqueFd own_;
};

ConnectionOptions test_options(Framing framing) {
  ConnectionOptions options;
  options.name = "rpc-test";
  options.framing = framing;
  options.closed_text = "canal de teste encerrado";
  options.call_timeout = NamedWait{"rpc.test.call", std::chrono::seconds(30)};
  return options;
}

std::vector<std::string> keys_of(const Json& message) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : message.items()) keys.push_back(key);
  return keys;
}

// Runs `body` on its own thread and keeps what it threw.
class Caller {
 public:
  template <class Body>
  explicit Caller(Body body)
      : thread_([this, body] {
          try {
            result_ = body();
          } catch (const CallError& error) {
            error_.emplace(error);
          }
        }) {}
  ~Caller() {
    if (thread_.joinable()) thread_.join();
  }
  Json result() {
    thread_.join();
    return result_;
  }
  std::optional<CallError> error() {
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  Json result_;
  std::optional<CallError> error_;
  std::thread thread_;
};

TEST(RpcConnection, AnswersInAnyOrderReachTheirCallers) {
  Peer peer(Framing::ContentLength);
  Connection connection(peer.transport(), test_options(Framing::ContentLength));
  connection.start();

  // Large enough that writing it waits for the peer to read.
  const std::string bulk(1024 * 1024, 'b');
  Caller first([&] { return connection.call("first", {{"n", 1}}, nullptr); });
  Caller second([&] { return connection.call("second", {{"bulk", bulk}}, {{"sessionId", "S"}}); });

  Json a = peer.next();
  Json b = peer.next();
  if (a["method"] != "first") std::swap(a, b);
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"id", "method", "params"}));
  EXPECT_EQ(keys_of(b), (std::vector<std::string>{"id", "method", "params", "sessionId"}));
  EXPECT_EQ(b["params"]["bulk"], bulk);
  EXPECT_EQ(b["sessionId"], "S");
  const std::vector<Json> ids{a["id"], b["id"]};
  EXPECT_TRUE((ids == std::vector<Json>{1, 2}) || (ids == std::vector<Json>{2, 1}));

  peer.send({{"id", b["id"]}, {"error", {{"code", -32000}, {"message", "nope"}}}});
  peer.send({{"id", 99}, {"result", "nobody asked"}});
  peer.send({{"id", a["id"]}, {"result", {{"ok", 1}}}});

  EXPECT_EQ(first.result(), (Json{{"ok", 1}}));
  const std::optional<CallError> refused = second.error();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->failure(), CallFailure::Remote);
  EXPECT_EQ(refused->code(), -32000);
  EXPECT_STREQ(refused->what(), "nope");

  // An error without a usable code or text, and an answer without a result.
  Caller odd([&] { return connection.call("odd", nullptr, nullptr); });
  Caller bare([&] { return connection.call("bare", nullptr, nullptr); });
  Json c = peer.next();
  Json d = peer.next();
  if (c["method"] != "odd") std::swap(c, d);
  peer.send({{"id", c["id"]}, {"error", {{"code", "x"}, {"message", 5}}}});
  peer.send({{"id", d["id"]}});
  const std::optional<CallError> odd_error = odd.error();
  ASSERT_TRUE(odd_error);
  EXPECT_EQ(odd_error->code(), -1);
  EXPECT_STREQ(odd_error->what(), "erro");
  EXPECT_EQ(bare.result(), Json::object());
}

TEST(RpcConnection, PeerMessagesArriveInOrderAndItsRequestsAreAnswered) {
  Peer peer(Framing::Lines);
  Connection connection(peer.transport(), test_options(Framing::Lines));
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  Responder kept;
  connection.set_message_handler([&](Json& message, const Responder& responder) {
    const std::string method = message["method"];
    {
      std::lock_guard lock(mutex);
      seen.push_back(method + (responder ? " request" : ""));
      changed.notify_all();
    }
    if (method == "ask") {
      // The handler has a thread of its own, so it may wait for an answer.
      const Json found = connection.call("lookup", message["params"], nullptr);
      responder.reply({{"found", found}});
    } else if (method == "boom") {
      throw std::runtime_error("quebrou");
    } else if (method == "later") {
      std::lock_guard lock(mutex);
      kept = responder;
    }
  });
  connection.start();

  peer.send({{"method", "n1"}, {"params", {{"k", 1}}}});
  peer.send({{"id", "r-1"}, {"method", "ask"}, {"params", {{"x", 1}}}});
  peer.send({{"method", "n2"}});
  peer.send({{"id", 7}, {"method", "boom"}});
  peer.send({{"id", 8}, {"method", "later"}, {"params", nullptr}});

  const Json lookup = peer.next();
  EXPECT_EQ(lookup["method"], "lookup");
  EXPECT_EQ(lookup["params"], (Json{{"x", 1}}));
  peer.send({{"id", lookup["id"]}, {"result", 42}});
  EXPECT_EQ(peer.next(), (Json{{"id", "r-1"}, {"result", {{"found", 42}}}}));
  EXPECT_EQ(peer.next(), (Json{{"id", 7}, {"error", {{"code", -32603}, {"message", "quebrou"}}}}));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return seen.size() == 5 && kept; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"n1", "ask request", "n2", "boom request", "later request"}));
  }
  // Answered later, from another thread; only the first answer goes out.
  std::thread([&] { EXPECT_TRUE(kept.reply(true)); }).join();
  EXPECT_FALSE(kept.reply(false));
  EXPECT_FALSE(kept.reply_error(1, "again"));
  EXPECT_EQ(peer.next(), (Json{{"id", 8}, {"result", true}}));
  EXPECT_TRUE(peer.quiet());
}

TEST(RpcConnection, RequestNobodyTakesIsRefused) {
  Peer peer(Framing::NulTerminated);
  Connection connection(peer.transport(), test_options(Framing::NulTerminated));
  connection.start();
  peer.send({{"id", 3}, {"method", "workspace/configuration"}});
  EXPECT_EQ(peer.next(), (Json{{"id", 3}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}));
}

TEST(RpcConnection, TimeLimitAndCancellationEndTheWait) {
  Peer peer(Framing::ContentLength);
  Connection connection(peer.transport(), test_options(Framing::ContentLength));
  connection.start();

  // The caller's own limit; the answer that comes later is dropped.
  try {
    connection.call("slow", nullptr, nullptr, 30ms);
    ADD_FAILURE() << "no time-out";
  } catch (const CallError& error) {
    EXPECT_EQ(error.failure(), CallFailure::TimedOut);
    EXPECT_STREQ(error.what(), "sem resposta para slow");
  }
  const Json slow = peer.next();
  peer.send({{"id", slow["id"]}, {"result", "late"}});

  // The connection's named limit, shortened the way tests shorten waits.
  override_wait("rpc.test.call", 30ms);
  std::optional<CallFailure> named;
  try {
    connection.call("named", nullptr, nullptr);
  } catch (const CallError& error) {
    named = error.failure();
  }
  override_wait("rpc.test.call", std::nullopt);
  EXPECT_EQ(named, CallFailure::TimedOut);
  const Json named_request = peer.next();
  EXPECT_EQ(named_request["method"], "named");

  // Cancelled while waiting.
  CancellationToken cancel;
  Caller waiting([&] { return connection.call("cancelled", nullptr, nullptr, std::nullopt, &cancel); });
  const Json cancelled = peer.next();
  EXPECT_EQ(cancelled["method"], "cancelled");
  cancel.cancel();
  const std::optional<CallError> stopped = waiting.error();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->failure(), CallFailure::Cancelled);
  peer.send({{"id", cancelled["id"]}, {"result", "late"}});

  // A token cancelled already sends nothing.
  EXPECT_THROW(connection.call("never", nullptr, nullptr, std::nullopt, &cancel), CallError);

  // The late answers found nobody; the next call gets its own.
  Caller next([&] { return connection.call("next", nullptr, nullptr); });
  const Json request = peer.next();
  EXPECT_EQ(request["method"], "next");
  peer.send({{"id", request["id"]}, {"result", "mine"}});
  EXPECT_EQ(next.result(), "mine");
}

TEST(RpcConnection, RequestTooLargeIsRefusedBeforeAnythingIsSent) {
  Peer peer(Framing::ContentLength);
  ConnectionOptions options = test_options(Framing::ContentLength);
  options.max_message_bytes = 64;
  Connection connection(peer.transport(), options);
  connection.start();
  try {
    connection.call("big", {{"text", std::string(100, 'x')}}, nullptr);
    ADD_FAILURE() << "sent";
  } catch (const FrameError& error) {
    EXPECT_EQ(error.fault(), FrameFault::TooLarge);
  }
  EXPECT_TRUE(peer.quiet());
  EXPECT_FALSE(connection.closed());
}

TEST(RpcConnection, TheEndFailsEveryWaitingCallWithTheClosedError) {
  const struct {
    const char* name;
    EndReason reason;
  } cases[] = {
      {"peer closes", EndReason::PeerClosed},
      {"peer sends a frame over the limit", EndReason::BadFrame},
      {"peer sends a header without a length", EndReason::BadFrame},
      {"stop", EndReason::Stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(Framing::ContentLength);
    ConnectionOptions options = test_options(Framing::ContentLength);
    options.max_message_bytes = 1024;
    Connection connection(peer.transport(), options);
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<EndReason> ends;
    connection.set_end_handler([&](EndReason reason) {
      std::lock_guard lock(mutex);
      ends.push_back(reason);
      ended.notify_all();
    });
    connection.start();

    std::vector<std::unique_ptr<Caller>> callers;
    for (int i = 0; i < 3; ++i) {
      callers.push_back(std::make_unique<Caller>([&] { return connection.call("wait", nullptr, nullptr); }));
    }
    for (int i = 0; i < 3; ++i) ASSERT_EQ(peer.next()["method"], "wait");

    const std::string name = c.name;
    if (name == "peer closes") peer.close();
    if (name == "peer sends a frame over the limit") peer.send_raw("Content-Length: 1025\r\n\r\n");
    if (name == "peer sends a header without a length") peer.send_raw("Content-Type: x\r\n\r\n{}");
    if (name == "stop") connection.stop();

    for (auto& caller : callers) {
      const std::optional<CallError> error = caller->error();
      ASSERT_TRUE(error);
      EXPECT_EQ(error->failure(), CallFailure::Closed);
      EXPECT_STREQ(error->what(), "canal de teste encerrado");
    }
    EXPECT_TRUE(connection.closed());
    {
      // The end handler runs right after the waiting calls were failed.
      std::unique_lock lock(mutex);
      EXPECT_TRUE(ended.wait_for(lock, 5s, [&] { return !ends.empty(); }));
      EXPECT_EQ(ends, std::vector<EndReason>{c.reason});
    }
    // Later requests fail at once, without waiting for a time limit.
    bool answered = false;
    connection.send_request("after", nullptr, nullptr, [&](const Json* result, const CallError* error) {
      answered = result == nullptr && error && error->failure() == CallFailure::Closed;
    });
    EXPECT_TRUE(answered);
    EXPECT_THROW(connection.call("after", nullptr, nullptr), CallError);
    EXPECT_FALSE(connection.notify("after", nullptr));
    connection.stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(ends.size(), 1u);
  }
}

// A peer with conventions of its own (the agent program's): the options change
// how its answers read, how its requests are answered and what ends the
// stream, and nothing else.
TEST(RpcConnection, PeerConventionsSetByTheOptions) {
  Peer peer(Framing::Lines);
  ConnectionOptions options = test_options(Framing::Lines);
  options.remote_error_text = "recusada";
  options.any_error_member_fails = true;
  options.missing_result_is_null = true;
  options.log_invalid_message_detail = false;
  options.sorted_answer_members = true;
  options.answer_after_end = true;
  options.end_on_invalid_utf8 = true;
  options.invalid_message_log = "mensagem inválida do par";
  Connection connection(peer.transport(), options);
  std::mutex mutex;
  std::vector<Responder> requests;
  connection.set_inline_handler([&](Json&, const Responder& responder) {
    std::lock_guard lock(mutex);
    requests.push_back(responder);
    return true;
  });
  connection.start();

  const struct {
    const char* name;
    Json answer;  // without its id
    std::optional<Json> result;
    std::string error;
  } cases[] = {
      {"no result", Json::object(), Json(nullptr), ""},
      {"error without message", Json{{"error", Json{{"code", 3}}}}, std::nullopt, "recusada"},
      {"error as text", Json{{"error", "x"}}, std::nullopt, "recusada"},
      {"error beside a result", Json{{"error", Json{{"message", "m"}}}, {"result", 1}}, std::nullopt, "m"},
  };
  log::Capture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Caller caller([&] { return connection.call("ask", nullptr, nullptr); });
    const Json request = peer.next();
    Json answer = Json::object();
    answer["id"] = request["id"];
    for (const auto& [key, value] : c.answer.items()) answer[key] = value;
    peer.send(answer);
    if (c.result) {
      EXPECT_EQ(caller.result(), *c.result);
    } else {
      const auto error = caller.error();
      ASSERT_TRUE(error);
      EXPECT_EQ(error->failure(), CallFailure::Remote);
      EXPECT_EQ(std::string(error->what()), c.error);
    }
  }
  // A line that does not parse: one warning that quotes none of it.
  peer.send_raw("nao-json-segredo\n");
  peer.send(Json{{"id", "r1"}, {"method", "peer/ask"}});
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return !requests.empty();
  }));
  const auto warnings = capture.with_message("mensagem inválida do par");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text().find("segredo"), std::string::npos);

  // Its output ends; its request is still answered, members in name order.
  peer.end_output();
  ASSERT_TRUE(test::eventually([&] { return connection.closed(); }));
  EXPECT_TRUE(requests[0].reply_error(-1, "não"));
  EXPECT_EQ(peer.next().dump(), R"({"error":{"code":-1,"message":"não"},"id":"r1"})");
}

TEST(RpcConnection, ALineThatIsNotUtf8EndsTheStreamWhenAsked) {
  for (const bool ends : {true, false}) {
    SCOPED_TRACE(ends);
    Peer peer(Framing::Lines);
    ConnectionOptions options = test_options(Framing::Lines);
    options.end_on_invalid_utf8 = ends;
    Connection connection(peer.transport(), options);
    connection.start();
    peer.send_raw("\xff\xfe\n");
    Caller caller([&] { return connection.call("ask", nullptr, nullptr, 2s); });
    if (ends) {
      ASSERT_TRUE(caller.error());
      EXPECT_EQ(caller.error()->failure(), CallFailure::Closed);
    } else {
      const Json request = peer.next();
      peer.send(Json{{"id", request["id"]}, {"result", 1}});
      EXPECT_EQ(caller.result(), 1);
      EXPECT_FALSE(connection.closed());
    }
  }
}

// A peer whose answers are known by their id alone: a waiting request's id
// wins over a method beside it; any other message with an "id" of any type,
// without a method or with a null id, is one of its requests and is answered
// with that id. Written messages carry "jsonrpc" and sorted members.
TEST(RpcConnection, AnswersKnownByIdAloneAndEveryOtherIdIsARequest) {
  Peer peer(Framing::ContentLength);
  ConnectionOptions options = test_options(Framing::ContentLength);
  options.answers_by_id_first = true;
  options.sorted_members = true;
  options.jsonrpc_version = "2.0";
  Connection connection(peer.transport(), options);
  connection.set_message_handler([](Json& message, const Responder& responder) {
    ASSERT_TRUE(responder) << message.dump();
    responder.reply(message.contains("method") ? message["method"] : Json("none"));
  });
  connection.start();

  Caller caller([&] { return connection.call("first", Json{{"b", 1}, {"a", 2}}, nullptr); });
  const Json request = peer.next();
  EXPECT_EQ(keys_of(request), (std::vector<std::string>{"id", "jsonrpc", "method", "params"}));
  EXPECT_EQ(request["params"].dump(), R"({"a":2,"b":1})");
  EXPECT_EQ(request["jsonrpc"], "2.0");
  peer.send(Json{{"id", request["id"]}, {"method", "looks/like/a/request"}, {"result", "taken"}});
  EXPECT_EQ(caller.result(), "taken");

  const struct {
    const char* name;
    Json message;
    Json answer;
  } cases[] = {
      {"the answered id again", Json{{"id", request["id"]}, {"method", "ask"}},
       Json{{"id", request["id"]}, {"jsonrpc", "2.0"}, {"result", "ask"}}},
      {"no method", Json{{"id", 7}}, Json{{"id", 7}, {"jsonrpc", "2.0"}, {"result", "none"}}},
      {"a null id", Json{{"id", nullptr}, {"method", "m"}}, Json{{"id", nullptr}, {"jsonrpc", "2.0"}, {"result", "m"}}},
      {"a text id", Json{{"id", "1"}, {"method", "m"}}, Json{{"id", "1"}, {"jsonrpc", "2.0"}, {"result", "m"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.send(c.message);
    EXPECT_EQ(peer.next().dump(), c.answer.dump());
  }
}

// Where the peer's stream must be whole: a message that is not JSON or is
// empty ends the connection, and the end tells a frame fault from the rest.
TEST(RpcConnection, InvalidOrEmptyMessagesEndTheStreamWhenAsked) {
  const struct {
    const char* name;
    std::string bytes;
    EndReason reason;
    std::optional<FrameFault> fault;
  } cases[] = {
      {"not JSON", "Content-Length: 3\r\n\r\n{x}", EndReason::InvalidMessage, std::nullopt},
      {"empty", "Content-Length: 0\r\n\r\n", EndReason::BadFrame, FrameFault::TooLarge},
      {"no length", "X: 1\r\n\r\n", EndReason::BadFrame, FrameFault::MissingLength},
      {"cut short", "Content-Length: 9\r\n\r\n{}", EndReason::BadFrame, FrameFault::EndInsideBody},
      {"closed between messages", "", EndReason::PeerClosed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(Framing::ContentLength);
    ConnectionOptions options = test_options(Framing::ContentLength);
    options.end_on_invalid_message = true;
    options.refuse_empty_messages = true;
    Connection connection(peer.transport(), options);
    std::atomic<int> ended{-1};
    connection.set_end_handler([&](EndReason reason) { ended = static_cast<int>(reason); });
    connection.start();
    peer.send_raw(c.bytes);
    peer.close();
    ASSERT_TRUE(test::eventually([&] { return ended.load() != -1; }));
    EXPECT_EQ(ended.load(), static_cast<int>(c.reason));
    EXPECT_EQ(connection.end_fault(), c.fault);
  }
}

// Posted notifications wait for room in a bounded queue and go out in order
// on the connection's writer; the end refuses a sender, also one waiting.
TEST(RpcConnection, PostedNotificationsAreBoundedOrderedAndRefusedAtTheEnd) {
  Peer peer(Framing::ContentLength);
  ConnectionOptions options = test_options(Framing::ContentLength);
  options.send_queue_capacity = 2;
  Connection connection(peer.transport(), options);
  connection.start();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(connection.post("n", Json(i)));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(peer.next()["params"], i);

  // A large message the peer does not read fills the socket, then the queue.
  const std::string big(4 * 1024 * 1024, 'x');
  ASSERT_TRUE(connection.post("big", Json(big)));
  std::atomic<int> posted{0};
  std::atomic<bool> refused{false};
  std::thread sender([&] {
    while (connection.post("n", Json(0))) ++posted;
    refused = true;
  });
  ASSERT_TRUE(test::eventually([&] { return posted.load() >= 2; }));
  EXPECT_FALSE(refused.load()) << "a sender passed a full queue";
  connection.stop();
  sender.join();
  EXPECT_TRUE(refused.load());
  EXPECT_LE(posted.load(), 3);
  EXPECT_FALSE(connection.post("n", Json(1)));
}

// Short notifications may go out from their sender and longer ones from the
// writer: mixed sizes from two senders still arrive whole and each sender's
// in the order it posted them.
TEST(RpcConnection, PostedNotificationsOfAnySizeKeepEachSendersOrder) {
  Peer peer(Framing::ContentLength);
  ConnectionOptions options = test_options(Framing::ContentLength);
  options.send_queue_capacity = 3;
  Connection connection(peer.transport(), options);
  connection.start();
  // Sizes around the point where a message stops being short, and ones that
  // fill the socket while nobody reads it.
  const std::size_t sizes[] = {1, 4000, 4100, 10, 300000, 2, 8192, 0, 1000000, 5};
  constexpr int kRounds = 3;
  auto sender = [&](const std::string& who) {
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t i = 0; i < std::size(sizes); ++i) {
        ASSERT_TRUE(connection.post(who, Json{{"n", round * 100 + static_cast<int>(i)},
                                              {"text", std::string(sizes[i], 'a' + (i % 26))}}));
      }
    }
  };
  std::thread first(sender, "a");
  std::thread second(sender, "b");
  std::map<std::string, int> next_of{{"a", 0}, {"b", 0}};
  for (std::size_t got = 0; got < 2 * kRounds * std::size(sizes); ++got) {
    const Json message = peer.next();
    ASSERT_TRUE(message.is_object()) << "after " << got << " messages";
    const std::string who = message["method"];
    const int expected = next_of[who]++;
    const int round = expected / static_cast<int>(std::size(sizes));
    const std::size_t i = static_cast<std::size_t>(expected) % std::size(sizes);
    ASSERT_EQ(message["params"]["n"], round * 100 + static_cast<int>(i)) << who;
    ASSERT_EQ(message["params"]["text"], std::string(sizes[i], 'a' + (i % 26))) << who;
  }
  first.join();
  second.join();
  EXPECT_TRUE(peer.quiet());
}

// A posted notification the framing refuses, however short, is reported on
// the writer's thread, and nothing posted after it goes out.
TEST(RpcConnection, APostedNotificationTheFramingRefusesIsReportedByTheWriter) {
  Peer peer(Framing::ContentLength);
  ConnectionOptions options = test_options(Framing::ContentLength);
  options.send_queue_capacity = 4;
  options.max_message_bytes = 64;
  Connection connection(peer.transport(), options);
  std::atomic<bool> reported{false};
  std::atomic<bool> refused{false};
  std::atomic<bool> on_sender{true};
  const std::thread::id sender = std::this_thread::get_id();
  connection.set_send_failure_handler([&](const FrameError* error) {
    refused = error != nullptr && error->fault() == FrameFault::TooLarge;
    on_sender = std::this_thread::get_id() == sender;
    reported = true;
  });
  connection.start();
  ASSERT_TRUE(connection.post("n", Json(1)));
  EXPECT_EQ(peer.next()["params"], 1);
  EXPECT_TRUE(connection.post("n", Json(std::string(100, 'x'))));
  ASSERT_TRUE(test::eventually([&] { return reported.load(); }));
  EXPECT_TRUE(refused.load());
  EXPECT_FALSE(on_sender.load());
  EXPECT_FALSE(connection.post("n", Json(2)));
  EXPECT_TRUE(peer.quiet());
}

// An answer to the peer that waits for room does not hold up a sender: the
// notification is queued behind it and follows it out.
TEST(RpcConnection, APostDoesNotWaitBehindAnAnswerWaitingForThePeer) {
  Peer peer(Framing::ContentLength);
  ConnectionOptions options = test_options(Framing::ContentLength);
  options.send_queue_capacity = 4;
  Connection connection(peer.transport(), options);
  std::atomic<bool> answering{false};
  const std::string big(2 * 1024 * 1024, 'y');
  connection.set_message_handler([&](Json&, const Responder& responder) {
    answering = true;
    responder.reply(big);
  });
  connection.start();
  peer.send({{"id", 1}, {"method", "fetch"}});
  ASSERT_TRUE(test::eventually([&] { return answering.load(); }));
  // Bytes of the answer have come: it is being written, and it is far
  // larger than the socket holds.
  ASSERT_TRUE(test::eventually([&] { return !peer.quiet(); }));
  std::atomic<bool> posted{false};
  std::thread sender([&] { posted = connection.post("after", Json(1)); });
  EXPECT_TRUE(test::eventually([&] { return posted.load(); }, 5s)) << "the sender waited for the peer";
  const Json answer = peer.next();
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["result"], big);
  EXPECT_EQ(peer.next()["method"], "after");
  sender.join();
}

// A peer checked strictly: an answer without a result fails, and a last line
// without its line feed refuses the stream instead of counting as a message;
// the end's reason is known to a caller woken by the closed error.
TEST(RpcConnection, StrictAnswersAndAnUnterminatedLastLine) {
  Peer peer(Framing::Lines);
  ConnectionOptions options = test_options(Framing::Lines);
  options.missing_result_fails = true;
  options.remote_error_text = "sem resultado";
  options.unterminated_end_is_refused = true;
  Connection connection(peer.transport(), options);
  connection.start();
  EXPECT_EQ(connection.end_reason(), std::nullopt);

  Caller empty([&] { return connection.call("ask", nullptr, nullptr); });
  peer.send(Json{{"id", peer.next()["id"]}});
  ASSERT_TRUE(empty.error());
  EXPECT_EQ(empty.error()->failure(), CallFailure::Remote);
  EXPECT_EQ(std::string(empty.error()->what()), "sem resultado");

  Caller cut([&] { return connection.call("ask", nullptr, nullptr); });
  const Json request = peer.next();
  peer.send_raw(Json{{"id", request["id"]}, {"result", 1}}.dump());
  peer.close();
  ASSERT_TRUE(cut.error());
  EXPECT_EQ(cut.error()->failure(), CallFailure::Closed);
  EXPECT_EQ(connection.end_reason(), EndReason::BadFrame);
  EXPECT_EQ(connection.end_fault(), FrameFault::EndInsideBody);
}


ConnectionOptions dap_options() {
  ConnectionOptions options = test_options(Framing::ContentLength);
  options.shape = MessageShape::Dap;
  options.sorted_members = true;
  options.answer_after_end = true;
  options.remote_error_text = "sem detalhe";
  return options;
}

// A debug adapter's conversation: requests numbered by "seq", answers matched
// by "request_seq" in any order, its events, stray responses and requests
// handed over in arrival order, and its requests answered as responses that
// carry their own "seq" from the same count.
TEST(RpcConnection, DebugAdapterShape) {
  Peer peer(Framing::ContentLength);
  Connection connection(peer.transport(), dap_options());
  std::mutex mutex;
  std::vector<Json> delivered;
  std::vector<Responder> responders;
  connection.set_inline_handler([&](Json& message, const Responder& responder) {
    std::lock_guard lock(mutex);
    delivered.push_back(message);
    responders.push_back(responder);
    return true;
  });
  connection.start();

  Caller first([&] { return connection.call("threads", Json{{"b", 1}, {"a", 2}}, nullptr); });
  EXPECT_EQ(peer.next_text(), R"({"arguments":{"a":2,"b":1},"command":"threads","seq":1,"type":"request"})");
  Caller second([&] { return connection.call("scopes", Json::object(), nullptr); });
  EXPECT_EQ(peer.next()["seq"], 2);
  Caller third([&] { return connection.call("launch", Json::object(), nullptr); });
  EXPECT_EQ(peer.next()["seq"], 3);
  Caller fourth([&] { return connection.call("next", Json::object(), nullptr); });
  EXPECT_EQ(peer.next()["seq"], 4);

  const Json event{{"seq", 1}, {"type", "event"}, {"event", "stopped"}};
  const Json stray{{"seq", 2}, {"type", "response"}, {"request_seq", 99}, {"success", false}, {"message", "x"}};
  const Json second_answer{{"seq", 3}, {"type", "response"}, {"request_seq", 2}, {"success", true},
                           {"body", {{"scopes", Json::array()}}}};
  peer.send(event);
  peer.send(second_answer);
  peer.send(stray);
  EXPECT_EQ(second.result(), second_answer);
  // "success" must be the boolean true; the text of a refusal is its "message".
  peer.send(Json{{"type", "response"}, {"request_seq", 1}, {"success", "true"}, {"message", "recusado"}});
  peer.send(Json{{"type", "response"}, {"request_seq", 3}, {"success", false}});
  peer.send(Json{{"type", "response"}, {"request_seq", 4}, {"message", 7}});
  const struct {
    Caller* caller;
    const char* text;
  } refusals[] = {{&first, "recusado"}, {&third, "sem detalhe"}, {&fourth, "sem detalhe"}};
  for (const auto& refusal : refusals) {
    const std::optional<CallError> error = refusal.caller->error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->failure(), CallFailure::Remote);
    EXPECT_STREQ(error->what(), refusal.text);
  }

  peer.send(Json{{"seq", 9}, {"type", "request"}, {"command", "runInTerminal"}, {"arguments", Json::object()}});
  peer.send(Json{{"seq", 10}, {"type", "request"}, {"command", "startDebugging"}});
  peer.send(Json{{"type", "request"}});
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return delivered.size() == 5;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(delivered[0], event);
  EXPECT_EQ(delivered[1], stray);
  EXPECT_FALSE(responders[0]);
  EXPECT_FALSE(responders[1]);
  EXPECT_TRUE(responders[2].reply_error(-32601, "não"));
  EXPECT_FALSE(responders[2].reply_error(-32601, "de novo"));
  EXPECT_EQ(peer.next_text(),
            R"({"command":"runInTerminal","message":"não","request_seq":9,"seq":5,"success":false,"type":"response"})");
  EXPECT_TRUE(responders[3].reply(Json{{"ok", true}}));
  EXPECT_EQ(peer.next_text(),
            R"({"body":{"ok":true},"command":"startDebugging","request_seq":10,"seq":6,"success":true,"type":"response"})");
  // A request without its own number or command is still answered.
  EXPECT_TRUE(responders[4].reply_error(0, "não"));
  EXPECT_EQ(peer.next_text(),
            R"({"command":"","message":"não","request_seq":0,"seq":7,"success":false,"type":"response"})");
  EXPECT_THROW(connection.notify("x", nullptr), std::logic_error);
}

// The adapter's end fails what waits on it; a request whose write fails is
// handed back to its sender instead; a message that does not parse ends the
// stream with the parser's words.
TEST(RpcConnection, DebugAdapterEndAndWriteFailure) {
  {
    Peer peer(Framing::ContentLength);
    Connection connection(peer.transport(), dap_options());
    connection.start();
    std::vector<std::unique_ptr<Caller>> callers;
    for (int i = 0; i < 2; ++i) {
      callers.push_back(std::make_unique<Caller>([&] { return connection.call("wait", Json::object(), nullptr); }));
    }
    for (int i = 0; i < 2; ++i) ASSERT_EQ(peer.next()["command"], "wait");
    // Skipped unless asked to end the stream.
    peer.send_raw("Content-Length: 3\r\n\r\n{x}");
    peer.close();
    for (auto& caller : callers) {
      const std::optional<CallError> error = caller->error();
      ASSERT_TRUE(error);
      EXPECT_EQ(error->failure(), CallFailure::Closed);
    }
    EXPECT_EQ(connection.end_reason(), EndReason::PeerClosed);
    EXPECT_EQ(connection.end_detail(), std::nullopt);
  }
  {
    Peer peer(Framing::ContentLength);
    ConnectionOptions options = dap_options();
    options.strict_json = true;
    options.end_on_invalid_message = true;
    Connection connection(peer.transport(), options);
    connection.start();
    peer.send_raw("Content-Length: 3\r\n\r\n{x}");
    ASSERT_TRUE(test::eventually([&] { return connection.closed(); }));
    EXPECT_EQ(connection.end_reason(), EndReason::InvalidMessage);
    ASSERT_TRUE(connection.end_detail());
    EXPECT_NE(connection.end_detail()->find("line 1 column"), std::string::npos) << *connection.end_detail();
  }
  {
    // Reads nothing until stopped; refuses every write.
    class Refusing final : public Transport {
     public:
      ReadResult read(char*, std::size_t, const CancellationToken& stop) override {
        pollfd entry{stop.fd(), POLLIN, 0};
        ::poll(&entry, 1, -1);
        return {ReadResult::Status::Stopped, 0, 0};
      }
      bool write(std::string_view) override { return false; }
      void close() override {}
    };
    Connection connection(std::make_unique<Refusing>(), dap_options());
    connection.start();
    int replies = 0;
    EXPECT_FALSE(connection.try_send_request("threads", Json::object(), nullptr,
                                             [&](const Json*, const CallError*) { ++replies; }));
    // The same failure through send_request is its closed error.
    connection.send_request("threads", Json::object(), nullptr, [&](const Json*, const CallError* error) {
      replies += error && error->failure() == CallFailure::Closed ? 10 : 100;
    });
    EXPECT_EQ(replies, 10);
    EXPECT_FALSE(connection.closed());
  }
}

}  // namespace
}  // namespace qv::rpc
