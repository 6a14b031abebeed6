#include "browser/capture.h"

#include <gtest/gtest.h>

#include "browser/capture_json.h"
#include "browser/ingest.h"
#include "json/json.h"
#include "json/write.h"

namespace qv::browser {
namespace {

BrowserSession session() {
  BrowserSession s;
  s.id = "s1";
  s.window_id = "browser-s1";
  s.webview_label = "browser-webview-s1";
  s.owner_window_id = "main";
  s.current_navigation_id = "nav-1";
  return s;
}

class Ingestion : public ::testing::Test {
 protected:
  std::optional<BrowserNavigationEvent> feed(std::string_view method, const Json& params, std::int64_t now = 1000) {
    return ingest_cdp_event(session_, capture_, method, params, now);
  }
  static Json console_call(const char* type, Json args, Json stack = nullptr) {
    Json params{{"type", type}, {"args", std::move(args)}};
    if (!stack.is_null()) params["stackTrace"] = std::move(stack);
    return params;
  }

  BrowserSession session_ = session();
  CaptureStore capture_;
};

TEST_F(Ingestion, ConsoleCallsKeepLevelsTextsAndOneBasedPositions) {
  const struct {
    const char* type;
    const char* level;
  } levels[] = {{"warning", "warning"}, {"assert", "error"}, {"table", "log"}, {"debug", "debug"}, {"info", "info"}};
  for (const auto& l : levels) {
    feed("Runtime.consoleAPICalled", console_call(l.type, Json::array({Json{{"type", "string"}, {"value", "x"}}})));
    EXPECT_EQ(capture_.console.back().level, l.level) << l.type;
  }
  const Json frame{{"url", "http://h/app.js?token=s"}, {"lineNumber", 0}, {"columnNumber", 4}};
  const auto event =
      feed("Runtime.consoleAPICalled",
           console_call("log",
                        Json::array({Json{{"type", "string"}, {"value", "a"}}, Json{{"type", "number"}, {"value", 42}},
                                     Json{{"type", "object"}}, Json::object()}),
                        Json{{"callFrames", Json::array({frame})}}),
           77);
  const BrowserConsoleEntry& entry = capture_.console.back();
  EXPECT_EQ(entry.text, "a 42 object [valor indisponível]");
  EXPECT_EQ(entry.source, "console-api");
  EXPECT_EQ(entry.url, "http://h/app.js?token=%5BREDACTED%5D");
  EXPECT_EQ(entry.line, 1u);
  EXPECT_EQ(entry.column, 5u);
  EXPECT_EQ(entry.timestamp, 77);
  EXPECT_EQ(entry.navigation_id, "nav-1");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, "Runtime.consoleAPICalled");
  EXPECT_EQ(event->request_id, std::nullopt);
  EXPECT_EQ(event->timestamp, 77);
}

TEST_F(Ingestion, ExceptionsAndLogEntries) {
  feed("Runtime.exceptionThrown", Json{{"exceptionDetails", Json{{"lineNumber", 0}}}});
  EXPECT_EQ(capture_.console.back().text, "Exceção não tratada");
  EXPECT_EQ(capture_.console.back().level, "error");
  EXPECT_EQ(capture_.console.back().line, 1u);
  feed("Runtime.exceptionThrown",
       Json{{"exceptionDetails", Json{{"text", "Uncaught"}, {"exception", Json{{"description", "Error: boom"}}}}}});
  EXPECT_EQ(capture_.console.back().text, "Error: boom");
  EXPECT_EQ(capture_.console.back().source, "exception");

  feed(
      "Log.entryAdded",
      Json{{"entry",
            Json{{"level", "verbose"}, {"text", "t"}, {"source", "network"}, {"lineNumber", 0}, {"columnNumber", 3}}}});
  const BrowserConsoleEntry& log = capture_.console.back();
  EXPECT_EQ(log.level, "debug");
  EXPECT_EQ(log.source, "network");
  EXPECT_EQ(log.line, 0u);
  EXPECT_EQ(log.column, std::nullopt);
  EXPECT_EQ(log.stack, std::nullopt);
}

TEST_F(Ingestion, AddressesAreRedactedInTextsAndStacksToo) {
  const Json frame{{"url", "http://h/s.js?token=V1"}, {"functionName", "f"}, {"lineNumber", 2}};
  const Json stack{{"callFrames", Json::array({frame})},
                   {"parent", Json{{"description", "Promise.then"},
                                   {"callFrames", Json::array({Json{{"url", "http://h/a.js?jwt=V2"}}})}}}};
  feed("Runtime.consoleAPICalled",
       console_call("log", Json::array({Json{{"type", "string"}, {"value", "from http://h/p?code=V3"}}}), stack));
  feed("Runtime.exceptionThrown",
       Json{{"exceptionDetails",
             Json{{"url", "http://h/s.js?sig=V4"},
                  {"exception", Json{{"description", "Error: boom\n    at http://h/s.js?signature=V5:3:9"}}},
                  {"stackTrace", stack}}}});
  feed("Log.entryAdded", Json{{"entry", Json{{"level", "error"}, {"text", "GET http://h/x?id_token=V6 404"}}}});
  feed("Network.requestWillBeSent", Json{{"requestId", "r"}, {"request", Json{{"url", "http://h/r"}}}});
  feed("Network.loadingFailed", Json{{"requestId", "r"}, {"errorText", "blocked http://h/r?refresh_token=V7"}});

  std::string stored;
  for (const BrowserConsoleEntry& entry : capture_.console) {
    stored += json::write_compact(json::Codec<BrowserConsoleEntry>::encode(entry));
  }
  stored += json::write_compact(json::Codec<BrowserNetworkEntry>::encode(capture_.network.back()));
  for (const char* secret : {"V1", "V2", "V3", "V4", "V5", "V6", "V7"}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret << " in " << stored;
  }
  EXPECT_EQ(capture_.console[1].text, "Error: boom\n    at http://h/s.js?signature=%5BREDACTED%5D:3:9");

  // A text cut at the limit in the middle of a secret keeps none of it.
  feed("Log.entryAdded",
       Json{{"entry", Json{{"level", "error"}, {"text", std::string(8170, 'x') + " http://h/?token=SECRETVALUE"}}}});
  EXPECT_EQ(capture_.console.back().text.find("SECRE"), std::string::npos);
  EXPECT_NE(capture_.console.back().text.find("token=%5B"), std::string::npos);
  EXPECT_NE(capture_.console.front().stack->find("\"url\":\"http://h/s.js?token=%5BREDACTED%5D\""), std::string::npos)
      << *capture_.console.front().stack;
  EXPECT_NE(capture_.console.front().stack->find("\"functionName\":\"f\""), std::string::npos);
}

TEST_F(Ingestion, NetworkEntriesFollowTheirRequest) {
  feed("Network.requestWillBeSent", Json{{"requestId", "r1"},
                                         {"type", "Fetch"},
                                         {"timestamp", 10.0},
                                         {"request", Json{{"method", "GET"},
                                                          {"url", "http://h/api?token=abc&q=1"},
                                                          {"headers", Json{{"Authorization", "Bearer x"}}}}}});
  feed("Network.responseReceived",
       Json{{"requestId", "r1"},
            {"response", Json{{"status", 404}, {"statusText", "Not Found"}, {"mimeType", "text/html"}}}});
  const auto finished =
      feed("Network.loadingFinished", Json{{"requestId", "r1"}, {"timestamp", 10.25}, {"encodedDataLength", 120}});
  ASSERT_EQ(capture_.network.size(), 1u);
  const BrowserNetworkEntry& entry = capture_.network.back();
  EXPECT_EQ(entry.sanitized_url, "http://h/api?token=%5BREDACTED%5D&q=1");
  EXPECT_EQ(entry.status, 404);
  EXPECT_TRUE(entry.failed);
  EXPECT_EQ(entry.from_cache, false);
  EXPECT_EQ(entry.duration_ms, 250.0);
  EXPECT_EQ(entry.encoded_data_length, 120u);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->request_id, "r1");
  // No header value reaches the capture.
  EXPECT_EQ(json::write_compact(to_json(BrowserDiagnosticsCapture{.network = {entry}})).find("Bearer"),
            std::string::npos);

  feed("Network.requestWillBeSent",
       Json{{"requestId", "r2"}, {"timestamp", 5.0}, {"request", Json{{"url", "http://h/"}}}});
  feed("Network.responseReceived",
       Json{{"requestId", "r2"}, {"response", Json{{"status", 304}, {"fromDiskCache", true}}}});
  feed("Network.loadingFailed", Json{{"requestId", "r2"}, {"timestamp", 4.0}, {"errorText", "net::ERR_FAILED"}});
  const BrowserNetworkEntry& failed = capture_.network.back();
  EXPECT_EQ(failed.duration_ms, 0.0);
  EXPECT_EQ(failed.encoded_data_length, std::nullopt);
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(failed.from_cache, true);
  EXPECT_EQ(failed.error_text, "net::ERR_FAILED");

  const auto unknown = feed("Network.loadingFinished", Json{{"requestId", "nope"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->request_id, "nope");
  EXPECT_EQ(capture_.network.size(), 2u);
}

TEST_F(Ingestion, PageEventsSelectionAndUnknownNames) {
  feed("Page.domContentEventFired", Json::object(), 5);
  EXPECT_EQ(capture_.page.ready_state, "interactive");
  EXPECT_EQ(capture_.page.last_dom_content_loaded_at, 5);
  feed("Page.loadEventFired", Json::object(), 6);
  EXPECT_EQ(capture_.page.ready_state, "complete");
  EXPECT_EQ(capture_.page.last_load_at, 6);
  feed("Overlay.inspectNodeRequested", Json{{"backendNodeId", 42}});
  EXPECT_EQ(capture_.selected_node, 42u);
  feed("Overlay.inspectNodeRequested", Json{{"backendNodeId", -1}});
  EXPECT_EQ(capture_.selected_node, std::nullopt);
  EXPECT_TRUE(feed("Page.frameNavigated", Json::object()));
  EXPECT_FALSE(feed("Page.frameStartedLoading", Json::object()));
}

BrowserConsoleEntry console_text(std::size_t bytes) {
  BrowserConsoleEntry entry;
  entry.text.assign(bytes, 'c');
  return entry;
}

TEST(CaptureStoreLimits, RingsEvictOldestAndSetTruncated) {
  CaptureStore store;
  for (int i = 0; i < 501; ++i) {
    BrowserConsoleEntry entry = console_text(1);
    entry.id = std::to_string(i);
    store.console.push_back(entry);
  }
  store.enforce_limits();
  EXPECT_EQ(store.console.size(), 500u);
  EXPECT_EQ(store.console.front().id, "1");
  EXPECT_TRUE(store.truncated);

  CaptureStore network;
  for (int i = 0; i < 1001; ++i) network.network.push_back(BrowserNetworkEntry{.request_id = std::to_string(i)});
  network.enforce_limits();
  EXPECT_EQ(network.network.size(), 1000u);
  EXPECT_EQ(network.network.front().request_id, "1");
  EXPECT_TRUE(network.truncated);
}

TEST(CaptureStoreLimits, TextBudgetEvictsConsoleBeforeNetwork) {
  CaptureStore store;
  // Exactly 1 MiB stays.
  store.network.push_back(BrowserNetworkEntry{.sanitized_url = std::string(kCaptureTextBudget - 100, 'n')});
  store.console.push_back(console_text(100));
  store.enforce_limits();
  EXPECT_EQ(store.console.size(), 1u);
  EXPECT_FALSE(store.truncated);
  // One byte more: the oldest console entry goes, though the network entry
  // is older still.
  store.console.push_back(console_text(1));
  store.enforce_limits();
  ASSERT_EQ(store.console.size(), 1u);
  EXPECT_EQ(store.console.front().text.size(), 1u);
  EXPECT_EQ(store.network.size(), 1u);
  EXPECT_TRUE(store.truncated);

  store.clear();
  EXPECT_FALSE(store.truncated);
  EXPECT_TRUE(store.network.empty());
}

TEST(CaptureJson, FixedKeyOrderAndNullsForAbsentValues) {
  BrowserDiagnosticsCapture capture;
  capture.session = session();
  capture.redactions = capture_redactions();
  capture.page.device_scale_factor = std::nan("");
  capture.console.push_back(console_text(1));
  const Json value = to_json(capture);
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "capturedAt", "page", "console", "network", "redactions",
                                            "truncated", "preserveLog"}));
  EXPECT_TRUE(value["session"]["workspaceId"].is_null());
  EXPECT_TRUE(value["console"][0]["stack"].is_null());
  EXPECT_EQ(
      json::write_compact(value["page"]),
      R"({"readyState":"loading","viewportWidth":1280,"viewportHeight":800,"deviceScaleFactor":null,"lastDomContentLoadedAt":null,"lastLoadAt":null})");
  EXPECT_EQ(value["redactions"],
            Json::array({"query-parameters", "sensitive-headers-omitted", "request-and-response-bodies-omitted"}));
}

}  // namespace
}  // namespace qv::browser
