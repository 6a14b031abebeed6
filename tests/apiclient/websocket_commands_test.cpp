// The WebSocket commands through the dispatcher: the opening's preparation
// (variables, OAuth2 token), the events of the opening window, and what
// another window may not do. Against the python3-websockets peer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "api_command_fixture.h"
#include "json/parse.h"
#include "support/scripted_http_server.h"
#include "support/services.h"
#include "text/base64.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

class ApiWebSocketCommands : public ApiCommandFixture {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_WS_URL");
    ws_ = *service_env("QV_TEST_WS_URL");
    collection_ = ok("api_create_collection", {{"name", "WS"}})["id"];
  }

  Json input(const std::string& url, Json extra = Json::object()) {
    Json out = {{"collectionId", collection_}, {"name", "ws"}, {"method", "POST"}, {"url", url}};
    for (auto& [key, value] : extra.items()) out[key] = value;
    return out;
  }

  // The "api://websocket" payloads sent to `window` so far, once `count`
  // have arrived (or the wait gave up).
  std::vector<Json> events(std::size_t count, const std::string& window = "main") {
    std::vector<Json> out;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      out.clear();
      for (const auto& event : host_.events()) {
        if (event.name == "api://websocket" && event.window == window) out.push_back(event.payload);
      }
      if (out.size() >= count || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(out.size(), count);
    out.resize(std::max(out.size(), count));
    return out;
  }

  Json error(const std::string& command, Json args, const std::string& window = "main") {
    Answer answer = call(command, std::move(args), window);
    EXPECT_FALSE(answer.ok) << command << " succeeded";
    return answer.value;
  }

  // Dispatches without waiting: the answer comes later through the future.
  std::future<Answer> start(std::string command, Json args, std::string window = "main") {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    on_main([&] {
      dispatch_invoke(app_, Invocation{std::move(command), std::move(args), std::move(window)},
                      [promise](bool ok, Json value) { promise->set_value(Answer{ok, std::move(value)}); });
    });
    return future;
  }

  std::string ws_;
  std::string collection_;
};

TEST_F(ApiWebSocketCommands, OpensSendsAndClosesWithEventsForTheOpeningWindowOnly) {
  host_.open_window("other");
  EXPECT_TRUE(ok("api_open_websocket", {{"sessionId", "s"}, {"input", input(ws_ + "/echo")}}).is_null());
  EXPECT_EQ(events(1)[0], json::parse(R"({"kind":"opened","sessionId":"s"})"));
  EXPECT_TRUE(ok("api_send_websocket_text", {{"sessionId", "s"}, {"text", "olá"}}).is_null());
  EXPECT_EQ(events(2)[1], json::parse(R"({"kind":"text","sessionId":"s","text":"olá"})"));

  const Json not_found = json::parse(R"({"kind":"not_found","message":"\"sessão WebSocket\" não foi encontrado."})");
  const auto kind_and_message = [](const Json& e) { return Json{{"kind", e["kind"]}, {"message", e["message"]}}; };
  EXPECT_EQ(kind_and_message(error("api_send_websocket_text", {{"sessionId", "s"}, {"text", "x"}}, "other")),
            not_found);
  EXPECT_EQ(kind_and_message(error("api_close_websocket", {{"sessionId", "s"}}, "other")), not_found);

  EXPECT_TRUE(ok("api_close_websocket", {{"sessionId", "s"}}).is_null());
  EXPECT_EQ(events(3)[2], json::parse(R"({"kind":"closed","sessionId":"s","code":null,"reason":""})"));
  EXPECT_EQ(kind_and_message(error("api_close_websocket", {{"sessionId", "s"}})), not_found);
  for (const auto& event : host_.events()) EXPECT_NE(event.window, "other") << event.name;
}

TEST_F(ApiWebSocketCommands, TheOpeningPreparesTheRequestWithItsTokenAndVariables) {
  ScriptedHttpServer token_server([](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& out) {
    out.respond(200, R"({"access_token":"tk-ws-1","token_type":"Bearer"})", {{"Content-Type", "application/json"}});
  });
  const Json oauth = {{"type", "o_auth2_client_credentials"}, {"token_url", token_server.url("/token")},
                      {"client_id", "cliente"}, {"client_secret", "segredo"}, {"scope", ""}, {"audience", ""}};
  const Json request = input("{{base}}/headers", {{"auth", oauth},
                                                  {"params", json::parse(R"([{"id":"p","key":"q","value":"1","enabled":true}])")},
                                                  {"localVariables", Json::array({{{"id", "v"}, {"key", "base"}, {"value", ws_}, {"secret", false}, {"enabled", true}}})}});
  ok("api_open_websocket", {{"sessionId", "s"}, {"input", request}});
  const Json seen = json::parse(events(2)[1]["text"].get<std::string>());
  EXPECT_EQ(seen["target"], "/headers?q=1");
  EXPECT_EQ(seen["headers"]["authorization"], Json::array({"Bearer tk-ws-1"}));
  EXPECT_EQ(token_server.requests().size(), 1u);
  ok("api_close_websocket", {{"sessionId", "s"}});
}

TEST_F(ApiWebSocketCommands, BasicAuthenticationReplacesACopiedAuthorizationHeader) {
  const std::string basic = "Basic " + text::base64_encode("ana:pw");
  struct Case {
    std::string name;
    Json headers;
    Json auth;
    Json seen;
  };
  const std::vector<Case> cases = {
      {"basic over a copied header", json::parse(R"([{"id":"h","key":"Authorization","value":"Token copiado","enabled":true}])"),
       {{"type", "basic"}, {"username", "ana"}, {"password", "pw"}}, Json::array({basic})},
      {"basic alone", Json::array(), {{"type", "basic"}, {"username", "ana"}, {"password", "pw"}}, Json::array({basic})},
      {"a copied header without basic", json::parse(R"([{"id":"h","key":"authorization","value":"Token copiado","enabled":true}])"),
       {{"type", "bearer"}, {"token", "t"}}, Json::array({"Token copiado"})},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ok("api_open_websocket",
       {{"sessionId", c.name}, {"input", input(ws_ + "/headers", {{"headers", c.headers}, {"auth", c.auth}})}});
    // Each earlier session left opened, text and closed.
    const Json text = events(3 * i + 2)[3 * i + 1];
    ASSERT_EQ(text["sessionId"], c.name) << text.dump();
    const Json seen = json::parse(text["text"].get<std::string>());
    EXPECT_EQ(seen["headers"]["authorization"], c.seen) << c.name;
    ok("api_close_websocket", {{"sessionId", c.name}});
    events(3 * i + 3);
  }
}

TEST_F(ApiWebSocketCommands, RefusedOpensNameTheirFaultAndLeaveNothing) {
  struct Case {
    std::string name;
    Json args;
    std::string kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"blank id", {{"sessionId", "  "}, {"input", input(ws_ + "/echo")}}, "validation",
       "O identificador da sessão WebSocket é obrigatório."},
      {"unresolved", {{"sessionId", "s"}, {"input", input("http://{{host}}/{{ path }}")}}, "validation",
       "A conexão WebSocket possui variáveis não resolvidas: host, path."},
      {"scheme", {{"sessionId", "s"}, {"input", input("https://example.test/")}}, "validation",
       "Uma sessão WebSocket exige URL ws:// ou wss://."},
      {"refused", {{"sessionId", "s"}, {"input", input(ws_ + "/refuse")}}, "http_request",
       "Não foi possível abrir a sessão WebSocket."},
  };
  for (const Case& c : cases) {
    const Json e = error("api_open_websocket", c.args);
    EXPECT_EQ(e["kind"], c.kind) << c.name;
    EXPECT_EQ(e["message"], c.message) << c.name;
  }
  const Json too_long = error("api_send_websocket_text", {{"sessionId", "s"}, {"text", std::string(1'048'577, 'a')}});
  EXPECT_EQ(too_long["message"], "A mensagem WebSocket excede o limite de 1 MiB.");
  EXPECT_EQ(error("api_close_websocket", {{"sessionId", "s"}})["kind"], "not_found");
  EXPECT_TRUE(events(0).empty());
}

TEST_F(ApiWebSocketCommands, ClosingDuringTheOpenCancelsItForTheOpeningWindowOnly) {
  host_.open_window("other");
  auto opening = start("api_open_websocket", {{"sessionId", "s"}, {"input", input(ws_ + "/slow")}});
  // The open is under way once its cancel key is registered; until then a
  // close finds nothing.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool cancelled = false;
  while (!cancelled && std::chrono::steady_clock::now() < deadline) {
    EXPECT_FALSE(call("api_close_websocket", {{"sessionId", "s"}}, "other").ok);
    cancelled = call("api_close_websocket", {{"sessionId", "s"}}).ok;
    if (!cancelled) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(cancelled);
  const Answer opened = opening.get();
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.value["kind"], "canceled");
  EXPECT_EQ(opened.value["message"], "Transferência cancelada.");
  EXPECT_TRUE(events(0).empty());
}

TEST_F(ApiWebSocketCommands, ClosingTheWindowEndsItsSessions) {
  host_.open_window("second");
  ok("api_open_websocket", {{"sessionId", "s"}, {"input", input(ws_ + "/echo")}}, "second");
  on_main([&] { host_.close_window("second"); });
  // The id is free again once the session has ended.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!call("api_open_websocket", {{"sessionId", "s"}, {"input", input(ws_ + "/echo")}}).ok &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(events(1)[0]["kind"], "opened");
}

}  // namespace
}  // namespace qv::test
