// The request commands through the dispatcher: preview, send with its
// history entry, cancel by the owning window, cookies, and a cURL command
// line that a preview wrote, pasted back and sent.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api_command_fixture.h"
#include "support/scripted_http_server.h"
#include "support/services.h"
#include "text/base64.h"

namespace qv::test {
namespace {

class ApiRequestCommands : public ApiCommandFixture {
 protected:
  ApiRequestCommands() { collection_id_ = ok("api_create_collection", {{"name", "API"}})["id"]; }

  Json input(const std::string& method, const std::string& url, Json extra = Json::object()) {
    Json out = {{"collectionId", collection_id_}, {"name", "  "}, {"method", method}, {"url", url}};
    out.update(extra);
    return out;
  }

  std::string collection_id_;
};

TEST_F(ApiRequestCommands, PreviewAnswersTheMaskedViewInKeyOrder) {
  const Json preview = ok("api_preview_request",
                          {{"input", input("GET", "https://api.test/{{id}}?q={{term}}",
                                           {{"headers", {{{"id", "h1"}, {"key", "Accept"}, {"value", "application/json"}}}}})},
                           {"environmentId", "no-such-environment"}});
  EXPECT_EQ(preview.dump(),
            R"({"unresolvedVariables":["id","term"],"resolvedUrlMasked":"https://api.test/%7B%7Bid%7D%7D?q={{term}}",)"
            R"("resolvedHeadersMasked":[["Accept","application/json"]],)"
            R"("curlCommand":"curl -X GET 'https://api.test/%7B%7Bid%7D%7D?q={{term}}' -H 'Accept: application/json'"})");
  Json elsewhere = input("GET", "https://api.test/");
  elsewhere["collectionId"] = "none";
  const Json missing = rejected("api_preview_request", {{"input", elsewhere}});
  EXPECT_EQ(missing["kind"], "not_found");
}

TEST_F(ApiRequestCommands, SendsRecordHistoryUnlessCancelled) {
  QV_REQUIRE_SERVICE("QV_TEST_HTTP_URL");
  const std::string url = *service_env("QV_TEST_HTTP_URL") + "/echo";
  const Json sent = ok("api_send_request", {{"executionId", "e1"}, {"input", input(" post ", url)}});
  EXPECT_EQ(sent["status"], 200);
  EXPECT_EQ(sent["resolvedMethod"], "POST");
  EXPECT_FALSE(sent.contains("historyBody"));
  const Json failed = rejected("api_send_request",
                               {{"executionId", "e2"}, {"input", input("GET", "http://nada.invalid/")}, {"requestId", "r1"}});
  EXPECT_EQ(failed["kind"], "host_not_found");

  const Json history = ok("api_list_history");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["requestId"], "r1");
  EXPECT_EQ(history[0]["url"], "");
  EXPECT_TRUE(history[0]["status"].is_null());
  EXPECT_EQ(history[0]["error"], failed["message"]);
  EXPECT_TRUE(history[1]["requestId"].is_null());
  EXPECT_EQ(history[1]["name"], "Sem título");
  EXPECT_EQ(history[1]["method"], "POST");
  EXPECT_EQ(history[1]["url"], url);
  EXPECT_EQ(history[1]["status"], 200);

  EXPECT_TRUE(ok("api_clear_cookies").is_null());
  EXPECT_EQ(ok("api_cancel_request", {{"executionId", "e1"}}), false);
}

TEST_F(ApiRequestCommands, OnlyTheWindowThatSentCancels) {
  ScriptedHttpServer server(
      [](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& out) { out.stall(); });
  host_.open_window("other");
  std::promise<Answer> answer;
  on_main([&] {
    dispatch_invoke(app_,
                    Invocation{"api_send_request",
                               Json{{"executionId", "slow"}, {"input", input("GET", server.url("/"))}}, "main"},
                    [&answer](bool ok, Json value) { answer.set_value(Answer{ok, std::move(value)}); });
  });
  while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ok("api_cancel_request", {{"executionId", "slow"}}, "other"), false);
  EXPECT_EQ(ok("api_cancel_request", {{"executionId", "slow"}}, "main"), true);
  const Answer canceled = answer.get_future().get();
  EXPECT_FALSE(canceled.ok);
  EXPECT_EQ(canceled.value["kind"], "canceled");
  EXPECT_TRUE(ok("api_list_history").empty());
}

TEST_F(ApiRequestCommands, PreviewedCurlCommandPastedBackSendsTheSameRequest) {
  QV_REQUIRE_SERVICE("QV_TEST_HTTP_URL");
  const std::string url = *service_env("QV_TEST_HTTP_URL") + "/echo";
  const Json preview = ok(
      "api_preview_request",
      {{"input", input("PUT", url,
                       {{"headers", {{{"id", "h1"}, {"key", "X-Echo"}, {"value", "it's"}}}},
                        {"body", {{"mode", "text"}, {"text", "corpo"}}}})}});
  const Json pasted = ok("api_import_curl", {{"command", preview["curlCommand"]}});
  const Json sent = ok("api_send_request",
                       {{"executionId", "round-trip"},
                        {"input", input(pasted["method"], pasted["url"],
                                        {{"headers", pasted["headers"]}, {"body", pasted["body"]}})}});
  const std::string echoed = text::base64_decode(sent["bodyBase64"].get<std::string>()).value_or("");
  EXPECT_NE(echoed.find("method=PUT\n"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find("x-echo=it's\n"), std::string::npos) << echoed;
}

}  // namespace
}  // namespace qv::test
