// The request commands through the dispatcher: preview, send with its
// history entry, cancel by the owning window, cookies, and a cURL command
// line that a preview wrote, pasted back and sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "api_command_fixture.h"
#include "app/application.h"
#include "credentials/secrets.h"
#include "json/parse.h"
#include "support/scripted_http_server.h"
#include "support/services.h"
#include "support/temp_dir.h"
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

// A large body goes to its history file while it arrives, from the buffer
// the answer's text then takes; a body the history keeps in another form
// (masked), or of no declared length, is written by the recording. Either
// way the answer, the stored response and the file agree, and no temporary
// file is left.
TEST_F(ApiRequestCommands, LargeBodiesReachTheAnswerAndTheirFileAlike) {
  const std::string binary = [] {
    std::string out(300 * 1024, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 131 % 251);
    return out;
  }();
  const std::string json = "{\"k\":\"" + std::string(300 * 1024, 'j') + " Qv-Segredo-7\"}";
  ScriptedHttpServer server([&](const ScriptedHttpServer::Request& request, ScriptedHttpServer::Connection& out) {
    if (request.target == "/binary") {
      out.respond(200, binary, {{"Content-Type", "application/octet-stream"}});
    } else if (request.target == "/json") {
      out.respond(200, json, {{"Content-Type", "application/json"}});
    } else {
      out.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (std::size_t at = 0; at < binary.size(); at += 65536) {
        const std::string_view piece = std::string_view(binary).substr(at, 65536);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out.write(size);
        out.write(piece);
        out.write("\r\n");
      }
      out.write("0\r\n\r\n");
    }
  });
  set_secret(*credentials_, "apiclient-var:v-big", SecretString("Qv-Segredo-7"));
  const Json secret = json::parse(R"([{"id":"v-big","key":"s","value":"","secret":true,"enabled":true}])");
  const std::string masked = "{\"k\":\"" + std::string(300 * 1024, 'j') + " [SECRETO]\"}";
  const struct {
    const char* path;
    std::string stored;
  } cases[] = {{"/binary", binary}, {"/json", masked}, {"/chunked", binary}};
  for (const auto& c : cases) {
    const Json sent = ok("api_send_request",
                         {{"executionId", c.path}, {"input", input("GET", server.url(c.path), {{"localVariables", secret}})}});
    EXPECT_EQ(text::base64_decode(sent["bodyBase64"].get<std::string>()), c.stored) << c.path;
    const Json entry = ok("api_list_history")[0];
    const Json detail = ok("api_get_history_entry", {{"id", entry["id"]}, {"loadId", c.path}});
    EXPECT_EQ(text::base64_decode(detail["response"]["bodyBase64"].get<std::string>()), c.stored) << c.path;
    EXPECT_EQ(read_file(dir_.path() / "api-history-bodies" / (entry["id"].get<std::string>() + ".bin")), c.stored)
        << c.path;
  }
  for (const auto& file : std::filesystem::directory_iterator(dir_.path() / "api-history-bodies")) {
    EXPECT_EQ(file.path().extension(), ".bin") << file.path();
  }

  // A body file that cannot be written loses the entry, not the answer.
  std::filesystem::remove_all(dir_.path() / "api-history-bodies");
  write_file(dir_.path() / "api-history-bodies", "no folder");
  const Json sent = ok("api_send_request", {{"executionId", "blocked"}, {"input", input("GET", server.url("/binary"))}});
  EXPECT_EQ(text::base64_decode(sent["bodyBase64"].get<std::string>()), binary);
  EXPECT_EQ(ok("api_list_history").size(), std::size(cases));
}

// Every file of the data folder (store, its backup, body files), read whole.
std::string stored_files(const std::filesystem::path& dir) {
  std::string out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    out += entry.path().string() + ":\n" + std::string(std::istreambuf_iterator<char>(file), {}) + "\n";
  }
  return out;
}

TEST_F(ApiRequestCommands, CredentialsAndSecretsNeverReachTheAnswerOrTheStoredHistory) {
  QV_REQUIRE_SERVICE("QV_TEST_HTTP_URL");
  const std::string base = *service_env("QV_TEST_HTTP_URL");
  set_secret(*credentials_, "apiclient-var:v-secret", SecretString("QvUrl x+/z"));
  const Json variables = json::parse(R"([
      {"id":"v-secret","key":"segredo","value":"","secret":true,"enabled":true},
      {"id":"v-plain","key":"plano","value":"QvPlain-3","secret":false,"enabled":true}])");
  struct Case {
    std::string name;
    std::string path;
    Json auth;
    // What the server echoed, masked, in the body the answer carries.
    std::string echoed;
    // Forms of the secret that must appear nowhere.
    std::vector<std::string> hidden;
    // Kept in the request the entry shows, but never in a response.
    std::vector<std::string> hidden_in_responses = {};
  };
  const std::vector<Case> cases = {
      {"api key in the query", "/echo",
       {{"type", "api_key"}, {"key", "api_key"}, {"value", "QvKey w/z"}, {"location", "query"}},
       "uri=/echo?api_key=[SECRETO]\n", {"QvKey"}},
      {"secret variable in the URL beside a plain one", "/echo?x={{segredo}}&p={{plano}}", {{"type", "none"}},
       "uri=/echo?x=[SECRETO]&p=QvPlain-3\n", {"QvUrl"}},
      {"bearer", "/echo", {{"type", "bearer"}, {"token", "QvBearer-9c1"}}, "authorization=Bearer [SECRETO]\n",
       {"QvBearer-9c1"}},
      {"basic", "/echo", {{"type", "basic"}, {"username", "QvUser-1"}, {"password", "QvPass-2"}},
       "authorization=Basic [SECRETO]\n", {"QvPass-2", text::base64_encode("QvUser-1:QvPass-2")}, {"QvUser-1"}},
      {"api key in a header the server echoes", "/secret-header",
       {{"type", "api_key"}, {"key", "X-Echo"}, {"value", "QvHdr-5"}, {"location", "header"}}, "corpo [SECRETO] fim",
       {"QvHdr-5"}},
  };
  for (const Case& c : cases) {
    const Json sent = ok("api_send_request",
                         {{"executionId", c.name},
                          {"input", input("GET", base + c.path, {{"auth", c.auth}, {"localVariables", variables}})}});
    const std::string body = text::base64_decode(sent["bodyBase64"].get<std::string>()).value_or("");
    EXPECT_NE(body.find(c.echoed), std::string::npos) << c.name << ": " << body;
    const std::string id = ok("api_list_history")[0]["id"];
    const Json detail = ok("api_get_history_entry", {{"id", id}, {"loadId", c.name}});
    EXPECT_EQ(detail["response"]["finalUrl"], sent["finalUrl"]) << c.name;
    EXPECT_EQ(detail["entry"]["finalUrl"], sent["finalUrl"]) << c.name;
    const std::string files = stored_files(dir_.path());
    // The sends' history is in the journal beside the store, among the files
    // searched.
    ASSERT_NE(files.find("api_client.json.journal"), std::string::npos);
    // A whole save folds the journal in: the bodies it held get their files.
    ok("api_set_active_environment", {{"id", nullptr}});
    const std::string folded = stored_files(dir_.path());
    const std::vector<std::pair<std::string, std::string>> responses = {
        {"answer", sent.dump() + body},
        {"stored response", detail["response"].dump() + detail["entry"]["responseHeaders"].dump()},
        {"body files", stored_files(dir_.path() / "api-history-bodies")}};
    for (const std::string& secret : c.hidden) {
      for (const auto& [where, text] : responses) {
        EXPECT_EQ(text.find(secret), std::string::npos) << c.name << ": " << secret << " in the " << where;
      }
      EXPECT_EQ(detail.dump().find(secret), std::string::npos) << c.name << ": " << secret << " in the entry";
      EXPECT_EQ(files.find(secret), std::string::npos) << c.name << ": " << secret << " in the stored files";
      EXPECT_EQ(folded.find(secret), std::string::npos) << c.name << ": " << secret << " in the folded files";
    }
    for (const std::string& secret : c.hidden_in_responses) {
      for (const auto& [where, text] : responses) {
        EXPECT_EQ(text.find(secret), std::string::npos) << c.name << ": " << secret << " in the " << where;
      }
    }
  }
  const Json history = ok("api_list_history");
  ASSERT_EQ(history.size(), cases.size());
  EXPECT_EQ(history[3]["finalUrl"], base + "/echo?x=[SECRETO]&p=QvPlain-3");
  EXPECT_EQ(history[4]["finalUrl"], base + "/echo?api_key=[SECRETO]");
}

// Credentials written into the URL itself (a user-info password, a literal
// token in the query or in a parameter row) go out with the request, but the
// history keeps them masked: in its list, its entry and the files it is
// kept in, the store file and its journal.
TEST_F(ApiRequestCommands, HistoryKeepsNoCredentialWrittenInTheUrl) {
  QV_REQUIRE_SERVICE("QV_TEST_HTTP_URL");
  const std::string base = *service_env("QV_TEST_HTTP_URL");
  ASSERT_EQ(base.rfind("http://", 0), 0u) << base;
  const std::string url = "http://qvuser:QvUrlPw-41@" + base.substr(7) +
                          "/chain/0?access_token=QvTok-77&page=2&my%5Fsecret=QvSec-5&token={{ref}}";
  const Json params = json::parse(R"([{"id":"p1","key":"api_token","value":"QvRow-3","enabled":true}])");
  const Json sent = ok("api_send_request", {{"executionId", "e1"}, {"input", input("GET", url, {{"params", params}})}});
  EXPECT_EQ(sent["status"], 200);

  const Json history = ok("api_list_history");
  ASSERT_EQ(history.size(), 1u);
  const Json detail = ok("api_get_history_entry", {{"id", history[0]["id"]}, {"loadId", "l1"}});
  const std::string stored = stored_files(dir_.path());
  ASSERT_NE(stored.find("api_client.json.journal"), std::string::npos);
  const std::vector<std::pair<std::string, std::string>> places = {
      {"history list", history.dump()}, {"history entry", detail.dump()}, {"store files", stored}};
  for (const char* secret : {"QvUrlPw-41", "QvTok-77", "QvSec-5", "QvRow-3"}) {
    for (const auto& [where, text] : places) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in the " << where;
    }
  }
  // What is not a secret stays as sent.
  const std::string shown = history[0]["url"];
  for (const char* kept : {"qvuser:[SECRETO]@", "access_token=[SECRETO]", "page=2", "my%5Fsecret=[SECRETO]",
                           "token={{ref}}", "api_token=[SECRETO]"}) {
    EXPECT_NE(shown.find(kept), std::string::npos) << kept << " not in " << shown;
  }
  EXPECT_EQ(history[0]["finalUrl"], shown);
  EXPECT_EQ(detail["response"]["redirected"], false);
  const std::string snapshot_url = history[0]["requestSnapshot"]["url"];
  EXPECT_NE(snapshot_url.find("qvuser:••••••@"), std::string::npos) << snapshot_url;
  EXPECT_NE(snapshot_url.find("access_token=••••••&page=2"), std::string::npos) << snapshot_url;

  // A URL that does not parse is named in the failure the history keeps.
  const Json failed =
      rejected("api_send_request",
               {{"executionId", "e2"}, {"input", input("GET", "http://qvuser:QvBad-1@/x?token=QvBad-2")}});
  EXPECT_EQ(failed["message"],
            "A URL \"http://qvuser:[SECRETO]@/x?token=[SECRETO]\" não é válida depois de resolver as variáveis.");
  const std::string kept = ok("api_list_history").dump() + stored_files(dir_.path());
  EXPECT_EQ(kept.find("QvBad-"), std::string::npos) << kept;
}

// A value typed under a secret-like name goes out with the request, but what
// the send answers, the history list and the store file left by a normal end
// show it masked, by the rule the imports read names by; other names keep
// their values.
TEST_F(ApiRequestCommands, SecretLikeQueryNamesAreMaskedWhereverTheSendIsShownOrKept) {
  QV_REQUIRE_SERVICE("QV_TEST_HTTP_URL");
  const struct {
    const char* name;
    bool secret;
  } names[] = {
      {"api_key", true},       {"apikey", true},   {"x-api-key", true}, {"X-Api-Key", true},
      {"token", true},         {"secret", true},   {"password", true},  {"client_secret", true},
      {"passwd", true},        {"session.cookie", true}, {"page", false}, {"q", false},
      {"key", false},          {"api", false},
  };
  std::string url = *service_env("QV_TEST_HTTP_URL") + "/chain/0";
  for (std::size_t i = 0; i < std::size(names); ++i) {
    url += (i ? "&" : "?") + std::string(names[i].name) + "=QvValue-" + std::to_string(i) + "-";
  }
  const Json sent = ok("api_send_request", {{"executionId", "e1"}, {"input", input("GET", url)}});
  EXPECT_EQ(sent["status"], 200);
  const Json history = ok("api_list_history");
  ASSERT_EQ(history.size(), 1u);
  const std::string listed = history.dump();
  on_main([&] { end_application(app_); });
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "api_client.json.journal"));
  const std::string stored = read_file(dir_.path() / "api_client.json");

  const std::vector<std::pair<std::string, std::string>> places = {
      {"sent URL", sent["resolvedUrlMasked"].get<std::string>()},
      {"sent final URL", sent["finalUrl"].get<std::string>()},
      {"sent curl command", sent["curlCommand"].get<std::string>()},
      {"history list", listed},
      {"history URL", history[0]["url"].get<std::string>()},
      {"store file after the end", stored}};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const std::string value = "QvValue-" + std::to_string(i) + "-";
    for (const auto& [where, text] : places) {
      if (names[i].secret) {
        EXPECT_EQ(text.find(value), std::string::npos) << names[i].name << " in the " << where << ": " << text;
      } else {
        EXPECT_NE(text.find(std::string(names[i].name) + "=" + value), std::string::npos)
            << names[i].name << " not kept in the " << where << ": " << text;
      }
    }
  }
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
