// WebSocket sessions against the scripted python3-websockets peer of
// scripts/test-services, over ws and wss.
#include "apiclient/websocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "apiclient/codec.h"
#include "errors/app_error.h"
#include "json/decode.h"
#include "json/json.h"
#include "json/parse.h"
#include "json/write.h"
#include "runtime/unique_fd.h"
#include "support/services.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The message of a text event; empty for any other kind.
std::string text_of(const ApiWebSocketEvent& event) {
  const auto* text = std::get_if<ApiWebSocketEvent::Text>(&event.value);
  return text ? text->text : std::string();
}

// The byte count of a text or binary message; none for any other kind.
std::optional<std::uint64_t> message_size(const ApiWebSocketEvent& event) {
  if (const auto* text = std::get_if<ApiWebSocketEvent::Text>(&event.value)) return text->text.size();
  if (const auto* binary = std::get_if<ApiWebSocketEvent::Binary>(&event.value)) return binary->size_bytes;
  return std::nullopt;
}

// How long a test waits for an event that must come; never reached when
// the code works.
constexpr auto kEventWait = 20s;

class EventLog {
 public:
  ApiWebSocketEmitter emitter() {
    return [this](const ApiWebSocketEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
    };
  }

  // The events so far once `count` have arrived (fails the test otherwise).
  std::vector<ApiWebSocketEvent> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    const bool arrived = changed_.wait_for(lock, kEventWait, [&] { return events_.size() >= count; });
    EXPECT_TRUE(arrived) << "only " << events_.size() << " of " << count << " events arrived";
    // Padded with empty events when some are missing, so that callers may
    // index the ones they waited for.
    std::vector<ApiWebSocketEvent> out = events_;
    if (out.size() < count) out.resize(count);
    return out;
  }

  // Every event up to the session's final "closed" (code none, no reason,
  // after the opening one).
  std::vector<ApiWebSocketEvent> wait_for_end() {
    std::unique_lock lock(mutex_);
    const bool ended = changed_.wait_for(lock, kEventWait, [&] { return final_closed_index() != 0; });
    EXPECT_TRUE(ended) << "the session did not end";
    return events_;
  }

  std::vector<ApiWebSocketEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Where a session's events end: a "closed" without code or reason as the
  // last event after the opening one. (A server Close without status looks
  // the same; tests of it count their events instead.)
  std::size_t final_closed_index() const {
    if (events_.size() < 2) return 0;
    const auto* last = std::get_if<ApiWebSocketEvent::Closed>(&events_.back().value);
    return last && !last->code && last->reason.empty() ? events_.size() - 1 : 0;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ApiWebSocketEvent> events_;
};

// The executions registry as an open sees it: keys with their tokens.
class CancelKeys {
 public:
  std::function<ApiWebSocketCancelKey()> registrar(const std::string& session_id) {
    return [this, key = api_websocket_cancel_key(session_id)] {
      CancellationToken token;
      {
        std::lock_guard lock(mutex_);
        keys_[key] = token;
      }
      changed_.notify_all();
      return ApiWebSocketCancelKey{token, std::shared_ptr<void>(nullptr, [this, key](void*) {
                                     std::lock_guard lock(mutex_);
                                     keys_.erase(key);
                                   })};
    };
  }

  bool cancel(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = keys_.find(key);
    if (it == keys_.end()) return false;
    it->second.cancel();
    return true;
  }

  void wait_registered(const std::string& key) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kEventWait, [&] { return keys_.count(key) != 0; }));
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return keys_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, CancellationToken> keys_;
};

// "ws://host:port" of the services, with a path and query appended.
ApiWebSocketHandshake handshake_for(const std::string& base_url, const std::string& target) {
  ApiWebSocketHandshake out;
  const auto scheme_end = base_url.find("://");
  out.scheme = base_url.substr(0, scheme_end);
  const std::string authority = base_url.substr(scheme_end + 3);
  const auto colon = authority.rfind(':');
  out.host = authority.substr(0, colon);
  out.port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
  out.target = target;
  return out;
}

std::string service_url(const char* var) { return test::service_env(var).value_or(""); }

std::string ca_file() { return test::service_env("QV_TEST_CA_FILE").value_or(""); }

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_WS_URL");
    QV_REQUIRE_SERVICE("QV_TEST_WSS_URL");
    runtime_ = std::make_unique<ApiWebSocketRuntime>();
    runtime_->trust_test_authority(ca_file());
  }

  ApiWebSocketOpenRequest request(const std::string& id, ApiWebSocketHandshake handshake, EventLog& log,
                                  std::chrono::milliseconds timeout = 10s, std::string window = "main") {
    ApiWebSocketOpenRequest out;
    out.session_id = id;
    out.window = std::move(window);
    out.emit = log.emitter();
    out.connect_timeout = timeout;
    out.register_cancel = keys_.registrar(id);
    out.prepare = [handshake = std::move(handshake)](const CancellationToken&) { return handshake; };
    return out;
  }

  void open(const std::string& id, const std::string& base, const std::string& target, EventLog& log,
            std::string window = "main") {
    runtime_->open(request(id, handshake_for(base, target), log, 10s, std::move(window)));
  }

  // The open's error; fails the test when it opened.
  AppError open_error(ApiWebSocketOpenRequest request) {
    try {
      runtime_->open(std::move(request));
    } catch (const AppError& error) {
      return error;
    }
    ADD_FAILURE() << "the open succeeded";
    return new_app_error(AppErrorKind::Internal, "opened");
  }

  std::unique_ptr<ApiWebSocketRuntime> runtime_;
  CancelKeys keys_;
};

std::string dump(const ApiWebSocketEvent& event) { return json::write_compact(json::encode(event)); }

std::vector<std::string> dumps(const std::vector<ApiWebSocketEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(dump(e));
  return out;
}

const char* const kFinal = R"({"kind":"closed","sessionId":"s","code":null,"reason":""})";

class WebSocketTrafficTest : public WebSocketTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string base() { return service_url(GetParam()); }
};

TEST_P(WebSocketTrafficTest, EchoesTextsInOrderAndClosesOnRequest) {
  EventLog log;
  open("s", base(), "/echo", log);
  EXPECT_EQ(keys_.size(), 0u) << "the cancel key outlived the open";
  for (const char* text : {"um", "dois", "", "três"}) runtime_->send_text("s", "main", text);
  const auto events = log.wait_for(5);
  EXPECT_EQ(dumps(events), (std::vector<std::string>{
                               R"({"kind":"opened","sessionId":"s"})",
                               R"({"kind":"text","sessionId":"s","text":"um"})",
                               R"({"kind":"text","sessionId":"s","text":"dois"})",
                               R"({"kind":"text","sessionId":"s","text":""})",
                               R"({"kind":"text","sessionId":"s","text":"três"})",
                           }));
  EXPECT_TRUE(runtime_->close("s", "main"));
  const auto all = log.wait_for_end();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(dump(all.back()), kFinal);
  EXPECT_EQ(runtime_->live_sessions(), 0u);

  // The id is free again, and the old session is gone for every command.
  EXPECT_FALSE(runtime_->close("s", "main"));
  try {
    runtime_->send_text("s", "main", "tarde");
    ADD_FAILURE() << "sent to an ended session";
  } catch (const AppError& error) {
    EXPECT_EQ(error, not_found_error("sessão WebSocket"));
  }
  EventLog again;
  open("s", base(), "/echo", again);
  EXPECT_EQ(runtime_->live_sessions(), 1u);
}

TEST_P(WebSocketTrafficTest, ServerClosesAreReportedThenTheFinalClose) {
  struct Case {
    std::string target;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"/close?code=1000&reason=fim",
       {R"({"kind":"closed","sessionId":"s","code":1000,"reason":"fim"})", kFinal}},
      {"/close?code=4001&reason=", {R"({"kind":"closed","sessionId":"s","code":4001,"reason":""})", kFinal}},
      {"/close", {kFinal, kFinal}},
  };
  for (const Case& c : cases) {
    EventLog log;
    open("s", base(), c.target, log);
    std::vector<std::string> events = dumps(log.wait_for(3));
    events.erase(events.begin());
    EXPECT_EQ(events, c.events) << c.target;
    // The final event comes after the entry has gone.
    EXPECT_EQ(runtime_->live_sessions(), 0u) << c.target;
  }
}

TEST_P(WebSocketTrafficTest, IncomingMessagesUpToTheLimitPassAndLargerOnesEndTheSession) {
  struct Case {
    std::string target;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"/binary?bytes=3", true},
      {"/binary?bytes=0", true},
      {"/text?bytes=1048576", true},
      {"/binary?bytes=1048576", true},
      {"/text?bytes=1048577", false},
      {"/binary?bytes=1048577", false},
  };
  for (const Case& c : cases) {
    EventLog log;
    open("s", base(), c.target, log);
    const auto events = log.wait_for(2);
    const std::size_t size = std::stoul(c.target.substr(c.target.find('=') + 1));
    if (c.passes) {
      const bool binary = c.target.rfind("/binary", 0) == 0;
      EXPECT_EQ(std::holds_alternative<ApiWebSocketEvent::Binary>(events[1].value), binary) << c.target;
      EXPECT_EQ(message_size(events[1]), size) << c.target;
      if (binary && size == 3) {
        EXPECT_EQ(dump(events[1]), R"({"kind":"binary","sessionId":"s","bodyBase64":"AAEC","sizeBytes":3})");
      }
      EXPECT_TRUE(runtime_->close("s", "main"));
      EXPECT_EQ(log.wait_for_end().size(), 3u) << c.target;
    } else {
      const auto all = log.wait_for_end();
      EXPECT_EQ(dumps(all), (std::vector<std::string>{
                                R"({"kind":"opened","sessionId":"s"})",
                                R"({"kind":"error","sessionId":"s","message":"Mensagem WebSocket recebida acima do limite de 1 MiB."})",
                                kFinal}))
          << c.target;
    }
    EXPECT_EQ(runtime_->live_sessions(), 0u) << c.target;
  }
}

TEST_P(WebSocketTrafficTest, OutgoingTextsUpToTheLimitAreSentAndLargerOnesRefused) {
  EventLog log;
  open("s", base(), "/echo", log);
  runtime_->send_text("s", "main", std::string(kApiWebSocketMessageLimit, 'x'));
  const auto events = log.wait_for(2);
  EXPECT_EQ(message_size(events[1]), kApiWebSocketMessageLimit);
  for (const char* id : {"s", "nenhuma"}) {
    try {
      runtime_->send_text(id, "main", std::string(kApiWebSocketMessageLimit + 1, 'x'));
      ADD_FAILURE() << "sent a text over the limit";
    } catch (const AppError& error) {
      EXPECT_EQ(error, validation_error("A mensagem WebSocket excede o limite de 1 MiB.")) << id;
    }
  }
}

// A server that stops reading fills the connection's buffers. A sender that
// does not wait for room must still be answered at once every time, however
// full the socket, until the session's queue is full: texts short enough for
// the sender's own thread to write must never leave it waiting on the socket.
TEST_P(WebSocketTrafficTest, ASenderIsNeverHeldByAServerThatStopsReading) {
  EventLog log;
  // The server stays deaf for less than a test waits for the end: the close
  // queues behind the texts, so the session may end only when the server
  // drops the connection.
  open("s", base(), "/deaf?seconds=12", log);
  // Far more than the buffers on both sides hold.
  constexpr int kTexts = 2000;
  auto sender = std::async(std::launch::async, [&] {
    for (int sent = 0; sent < kTexts; ++sent) {
      std::string text(60 * 1024, static_cast<char>('a' + sent % 26));
      if (!runtime_->try_send_text("s", "main", text)) return sent;
    }
    return kTexts;
  });
  // Held by the socket, the sender would be freed only when the server drops
  // the connection, 12 seconds on.
  ASSERT_EQ(sender.wait_for(10s), std::future_status::ready) << "the sender was held by the socket";
  EXPECT_LT(sender.get(), kTexts) << "the queue never filled";
  EXPECT_TRUE(runtime_->close("s", "main"));
  EXPECT_EQ(dump(log.wait_for_end().back()), kFinal);
}

TEST_P(WebSocketTrafficTest, APingIsAnsweredWithOnePongCarryingItsPayload) {
  EventLog log;
  open("s", base(), "/ping?data=qv-123", log);
  const auto events = log.wait_for(2);
  ASSERT_TRUE(std::holds_alternative<ApiWebSocketEvent::Text>(events[1].value));
  EXPECT_EQ(json::parse(text_of(events[1]))["pongs"], json::parse(R"(["qv-123"])"));
  EXPECT_EQ(log.events().size(), 2u) << "the ping itself made an event";
}

// Several threads send at once, with and without waiting for room, texts
// both short and long: a short text for an idle session leaves from its
// sender's thread, the rest from the session's own. Every text must come
// back whole, in its sender's order, and a close racing a sender must end
// both cleanly.
TEST_P(WebSocketTrafficTest, TextsFromSeveralThreadsComeBackWholeAndInEachSendersOrder) {
  constexpr int kSenders = 4;
  constexpr int kTexts = 150;
  // "sender:index:" and then letters up to a length that depends on both,
  // every seventh one longer than a sender's thread writes itself.
  const auto text_for = [](int sender, int index) {
    const std::size_t length = index % 7 == 0 ? 100 * 1024 : static_cast<std::size_t>(index * 131 + sender) % 3000;
    std::string text = std::to_string(sender) + ":" + std::to_string(index) + ":";
    text.resize(text.size() + length, static_cast<char>('a' + sender));
    return text;
  };
  EventLog log;
  open("s", base(), "/echo", log);
  {
    std::vector<std::jthread> senders;
    for (int sender = 0; sender < kSenders; ++sender) {
      senders.emplace_back([&, sender] {
        for (int index = 0; index < kTexts; ++index) {
          std::string text = text_for(sender, index);
          // Half the senders go as the command does: without waiting first.
          if (sender % 2 == 1 || !runtime_->try_send_text("s", "main", text)) {
            runtime_->send_text("s", "main", std::move(text));
          }
        }
      });
    }
  }
  const auto events = log.wait_for(1 + kSenders * kTexts);
  std::vector<int> next(kSenders, 0);
  for (std::size_t i = 1; i < events.size(); ++i) {
    const std::string text = text_of(events[i]);
    const std::size_t colon = text.find(':');
    ASSERT_NE(colon, std::string::npos) << "event " << i << ": " << dump(events[i]).substr(0, 200);
    const int sender = std::stoi(text.substr(0, colon));
    ASSERT_TRUE(sender >= 0 && sender < kSenders) << text.substr(0, 20);
    ASSERT_EQ(text, text_for(sender, next[sender])) << "sender " << sender << ", event " << i;
    ++next[sender];
  }
  EXPECT_EQ(next, std::vector<int>(kSenders, kTexts));

  std::atomic<bool> refused = false;
  std::jthread late_sender([&] {
    try {
      for (int index = 0;; ++index) runtime_->send_text("s", "main", text_for(0, index));
    } catch (const AppError& error) {
      EXPECT_EQ(error, not_found_error("sessão WebSocket"));
      refused = true;
    }
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(runtime_->close("s", "main"));
  EXPECT_EQ(dump(log.wait_for_end().back()), kFinal);
  late_sender.join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(runtime_->live_sessions(), 0u);
}

TEST_P(WebSocketTrafficTest, TheHandshakeCarriesTheRequestHeadersButNotTheReservedOnes) {
  EventLog log;
  ApiWebSocketHandshake handshake = handshake_for(base(), "/headers?a=1&b=%20");
  handshake.headers = {{"X-Trace", "primeiro"},
                       {"x-trace", "segundo"},
                       {"Authorization", "Bearer copiado"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                       {"Connection", "close"},
                       {"HOST", "outro.example"},
                       {"Upgrade", "h2c"},
                       {"Sec-WebSocket-Version", "8"},
                       {"Sec-WebSocket-Extensions", "permessage-deflate"},
                       {"Bad Name", "x"},
                       {"X-Broken", "a\r\nInjected: 1"},
                       {"User-Agent", "Quorvalent-teste"}};
  handshake.basic_auth = std::make_pair("ana", "s3nh@:x");
  runtime_->open(request("s", handshake, log));
  const Json seen = json::parse(text_of(log.wait_for(2)[1]));
  const Json& headers = seen["headers"];
  EXPECT_EQ(seen["target"], "/headers?a=1&b=%20");
  EXPECT_EQ(headers["x-trace"], json::parse(R"(["segundo"])"));
  EXPECT_EQ(headers["authorization"], json::parse(R"(["Basic YW5hOnMzbmhAOng="])"));
  EXPECT_EQ(headers["user-agent"], json::parse(R"(["Quorvalent-teste"])"));
  EXPECT_EQ(headers["connection"].size(), 1u);
  EXPECT_NE(headers["connection"][0], "close");
  EXPECT_NE(headers["sec-websocket-key"][0], "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(headers["upgrade"], json::parse(R"(["websocket"])"));
  EXPECT_EQ(headers["sec-websocket-version"], json::parse(R"(["13"])"));
  EXPECT_FALSE(headers.contains("sec-websocket-extensions"));
  EXPECT_FALSE(headers.contains("injected"));
  EXPECT_FALSE(headers.contains("x-broken"));
  // The Host header names the URL's host and port.
  const auto authority = base().substr(base().find("://") + 3);
  EXPECT_EQ(headers["host"], Json::array({authority}));
  if (base().rfind("wss:", 0) == 0) {
    EXPECT_EQ(seen["sni"], "localhost");
  }
}

TEST_P(WebSocketTrafficTest, FailedOpensLeaveNothingBehind) {
  const std::uint16_t closed_port = [] {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }();
  const AppError open_failed = app_error_with_suggestion(
      new_app_error(AppErrorKind::HttpRequest, "Não foi possível abrir a sessão WebSocket."),
      "Verifique a URL, sua conexão de rede e se o servidor está acessível.");
  ApiWebSocketHandshake refused_port = handshake_for(base(), "/echo");
  refused_port.port = closed_port;
  const std::vector<std::pair<std::string, ApiWebSocketHandshake>> cases = {
      {"refused upgrade", handshake_for(base(), "/refuse")},
      {"nothing listening", refused_port},
  };
  for (const auto& [name, handshake] : cases) {
    EventLog log;
    EXPECT_EQ(open_error(request("s", handshake, log)), open_failed) << name;
    EXPECT_TRUE(log.events().empty()) << name;
    EXPECT_EQ(runtime_->live_sessions(), 0u) << name;
    EXPECT_EQ(keys_.size(), 0u) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, WebSocketTrafficTest, ::testing::Values("QV_TEST_WS_URL", "QV_TEST_WSS_URL"),
                         [](const auto& info) { return std::string(info.param).find("WSS") != std::string::npos ? "wss" : "ws"; });

TEST_F(WebSocketTest, OpensAreRefusedWithTheirOwnMessages) {
  const std::string ws = service_url("QV_TEST_WS_URL");
  struct Case {
    std::string name;
    std::string id;
    ApiWebSocketHandshake handshake;
    std::string message;
  };
  ApiWebSocketHandshake unresolved = handshake_for(ws, "/echo");
  unresolved.scheme = "http";  // the variables are reported first
  unresolved.unresolved_variables = {"host", "token"};
  ApiWebSocketHandshake http = handshake_for(ws, "/echo");
  http.scheme = "https";
  ApiWebSocketHandshake no_host = handshake_for(ws, "/echo");
  no_host.host = "";
  const std::vector<Case> cases = {
      {"blank id", " \t\u3000", handshake_for(ws, "/echo"), "O identificador da sessão WebSocket é obrigatório."},
      {"empty id", "", handshake_for(ws, "/echo"), "O identificador da sessão WebSocket é obrigatório."},
      {"unresolved", "s", unresolved, "A conexão WebSocket possui variáveis não resolvidas: host, token."},
      {"scheme", "s", http, "Uma sessão WebSocket exige URL ws:// ou wss://."},
      {"no host", "s", no_host, "A URL WebSocket não é válida."},
  };
  for (const Case& c : cases) {
    EventLog log;
    EXPECT_EQ(open_error(request(c.id, c.handshake, log)), validation_error(c.message)) << c.name;
    EXPECT_TRUE(log.events().empty()) << c.name;
    EXPECT_EQ(keys_.size(), 0u) << c.name;
  }
  EXPECT_EQ(runtime_->live_sessions(), 0u);
}

TEST_F(WebSocketTest, IdsAreTakenAsGivenAndTheCapCountsLiveSessions) {
  const std::string ws = service_url("QV_TEST_WS_URL");
  std::vector<std::unique_ptr<EventLog>> logs;
  for (const std::string id : {"a", " a", "3", "4", "5", "6", "7", "8"}) {
    logs.push_back(std::make_unique<EventLog>());
    open(id, ws, "/echo", *logs.back());
  }
  EXPECT_EQ(runtime_->live_sessions(), 8u);
  EventLog log;
  EXPECT_EQ(open_error(request("a", handshake_for(ws, "/echo"), log)),
            validation_error("Esta sessão WebSocket já está aberta."));
  EXPECT_EQ(open_error(request("9", handshake_for(ws, "/echo"), log)),
            validation_error("O limite de 8 sessões WebSocket simultâneas foi atingido."));
  EXPECT_TRUE(log.events().empty());
  EXPECT_TRUE(runtime_->close("8", "main"));
  logs.back()->wait_for_end();
  open("9", ws, "/echo", log);
  EXPECT_EQ(runtime_->live_sessions(), 8u);
}

TEST_F(WebSocketTest, ASessionAnswersOnlyTheWindowThatOpenedIt) {
  const std::string ws = service_url("QV_TEST_WS_URL");
  EventLog mine;
  EventLog other;
  open("s", ws, "/echo", mine, "main");
  open("t", ws, "/echo", other, "other");
  try {
    runtime_->send_text("s", "other", "alheio");
    ADD_FAILURE() << "another window sent to the session";
  } catch (const AppError& error) {
    EXPECT_EQ(error, not_found_error("sessão WebSocket"));
  }
  EXPECT_FALSE(runtime_->close("s", "other"));
  EXPECT_EQ(runtime_->live_sessions(), 2u);

  // The window goes: its sessions end, the other window's stays.
  runtime_->close_window_sessions("main");
  EXPECT_EQ(dump(mine.wait_for_end().back()), kFinal);
  EXPECT_EQ(runtime_->live_sessions(), 1u);
  runtime_->send_text("t", "other", "ainda");
  EXPECT_EQ(text_of(other.wait_for(2)[1]), "ainda");
}

TEST_F(WebSocketTest, TlsChecksTheCertificateAndTheHostName) {
  const std::string wss = service_url("QV_TEST_WSS_URL");
  const AppError open_failed = app_error_with_suggestion(
      new_app_error(AppErrorKind::HttpRequest, "Não foi possível abrir a sessão WebSocket."),
      "Verifique a URL, sua conexão de rede e se o servidor está acessível.");
  // The certificate names "localhost" only.
  ApiWebSocketHandshake by_address = handshake_for(wss, "/echo");
  by_address.host = "127.0.0.1";
  EventLog log;
  EXPECT_EQ(open_error(request("s", by_address, log)), open_failed);

  // Without the test authority the certificate is not trusted.
  runtime_ = std::make_unique<ApiWebSocketRuntime>();
  EXPECT_EQ(open_error(request("s", handshake_for(wss, "/echo"), log)), open_failed);
  EXPECT_TRUE(log.events().empty());
}

// A listener that accepts connections (the kernel completes them) and never
// says a word: TLS and the opening handshake stall on it.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_.get(), 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

TEST_F(WebSocketTest, TheConnectTimeOutAndACancelCutEveryStageShort) {
  const std::string ws = service_url("QV_TEST_WS_URL");
  SilentListener silent;
  ApiWebSocketHandshake tls_stall = handshake_for("wss://localhost:" + std::to_string(silent.port()), "/");
  ApiWebSocketHandshake http_stall = handshake_for("ws://127.0.0.1:" + std::to_string(silent.port()), "/");
  const std::vector<std::pair<std::string, ApiWebSocketHandshake>> stalls = {
      {"tls", tls_stall}, {"handshake", http_stall}, {"slow server", handshake_for(ws, "/slow")}};
  for (const auto& [name, handshake] : stalls) {
    EventLog log;
    EXPECT_EQ(open_error(request("s", handshake, log, 100ms)), timeout_error()) << name;

    std::thread canceller([&] {
      keys_.wait_registered("websocket:s");
      keys_.cancel("websocket:s");
    });
    EXPECT_EQ(open_error(request("s", handshake, log, 60s)),
              new_app_error(AppErrorKind::Canceled, "Transferência cancelada."))
        << name;
    canceller.join();
    EXPECT_TRUE(log.events().empty()) << name;
    EXPECT_EQ(keys_.size(), 0u) << name;
    EXPECT_EQ(runtime_->live_sessions(), 0u) << name;
  }
}

TEST_F(WebSocketTest, PreparationFailuresAndCancelsEndTheOpen) {
  const std::string ws = service_url("QV_TEST_WS_URL");
  EventLog log;
  ApiWebSocketOpenRequest failing = request("s", handshake_for(ws, "/echo"), log);
  failing.prepare = [](const CancellationToken&) -> ApiWebSocketHandshake {
    throw validation_error("A URL \"{{base}}\" não é válida depois de resolver as variáveis.");
  };
  EXPECT_EQ(open_error(std::move(failing)),
            validation_error("A URL \"{{base}}\" não é válida depois de resolver as variáveis."));

  // A cancel that lands while the preparation runs wins over its result.
  ApiWebSocketOpenRequest cancelled = request("s", handshake_for(ws, "/echo"), log);
  cancelled.prepare = [this, ws](const CancellationToken&) {
    keys_.cancel("websocket:s");
    return handshake_for(ws, "/echo");
  };
  EXPECT_EQ(open_error(std::move(cancelled)), new_app_error(AppErrorKind::Canceled, "Transferência cancelada."));
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(keys_.size(), 0u);
}

}  // namespace
}  // namespace qv
