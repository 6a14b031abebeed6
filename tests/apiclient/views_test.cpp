// What the UI receives: the snapshot, history list items and their detail,
// the send result, the preview and WebSocket events, each written once as
// compact text with every key in its place; and the header merge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/data.h"
#include "json/forms.h"

namespace qv {
namespace {

constexpr std::string_view kRetention =
    R"({"maxEntries":200,"maxBodies":50,"maxAgeDays":30,"maxDiskBytes":268435456,"saveResponseBodies":true})";

TEST(ApiViews, SnapshotOfAnEmptyStore) {
  const ApiClientData empty = default_api_client_data();
  const ApiClientSnapshot snapshot{empty.collections,
                                   empty.folders,
                                   empty.requests,
                                   empty.environments,
                                   empty.active_environment_id,
                                   empty.save_response_bodies,
                                   empty.history_retention,
                                   0};
  EXPECT_EQ(json::encode_compact(snapshot),
            std::string(R"({"collections":[],"folders":[],"requests":[],"environments":[],"activeEnvironmentId":null,)"
                        R"("saveResponseBodies":true,"historyRetention":)") +
                std::string(kRetention) + R"(,"historyDiskBytes":0})");
}

HistoryEntry entry_with(std::optional<std::uint16_t> status, std::optional<std::string> snippet) {
  HistoryEntry entry;
  entry.id = "h1";
  entry.name = "n";
  entry.method = "GET";
  entry.url = "https://api/itens";
  entry.executed_at = "t";
  entry.status = status;
  entry.response_body_snippet = std::move(snippet);
  return entry;
}

HistoryPayload payload_with(std::optional<std::string> handle) {
  HistoryPayload payload;
  payload.request_snapshot = {"c", std::nullopt, "n", "GET", "u", {}, {}, {}, {}, {}, {}, 0};
  payload.final_url = "https://api/itens/final";
  payload.content_type = "application/json";
  payload.environment_name = "Dev";
  payload.body_size = handle ? 42 : 0;
  payload.body_handle = std::move(handle);
  return payload;
}

TEST(ApiViews, HistoryListItemFlags) {
  struct Case {
    bool payload;
    bool handle;
    bool snippet;
    bool status;
    bool available;
    bool expired;
  };
  const Case cases[] = {
      {true, true, false, true, true, false},  {true, false, true, true, true, false},
      {true, false, false, true, false, true}, {true, false, false, false, false, false},
      {false, false, true, true, true, false}, {false, false, false, true, false, false},
  };
  for (const Case& c : cases) {
    const HistoryEntry entry = entry_with(c.status ? std::optional<std::uint16_t>(200) : std::nullopt,
                                          c.snippet ? std::optional<std::string>("x") : std::nullopt);
    std::map<std::string, HistoryPayload> payloads;
    if (c.payload) payloads.emplace("h1", payload_with(c.handle ? std::optional<std::string>("h1.bin") : std::nullopt));
    const HistoryListItem item = build_history_list_item(entry, payloads);
    EXPECT_EQ(item.body_available, c.available) << c.payload << c.handle << c.snippet << c.status;
    EXPECT_EQ(item.body_expired, c.expired) << c.payload << c.handle << c.snippet << c.status;
    EXPECT_EQ(static_cast<const HistoryEntry&>(item), entry);
  }
}

TEST(ApiViews, HistoryListItemWithAndWithoutPayload) {
  const HistoryEntry entry = entry_with(500, std::nullopt);
  constexpr std::string_view kEntryKeys =
      R"({"id":"h1","requestId":null,"name":"n","method":"GET","url":"https://api/itens","status":500,"durationMs":null,)"
      R"("responseSize":null,"error":null,"executedAt":"t","responseHeaders":[],"responseBodySnippet":null,)"
      R"("responseBodyTruncated":false,)";

  // No payload filed under the exact id: fixed values, the entry's url.
  std::map<std::string, HistoryPayload> payloads{{"H1", payload_with("H1.bin")}};
  const HistoryListItem bare = build_history_list_item(entry, payloads);
  EXPECT_EQ(json::encode_compact(bare),
            std::string(kEntryKeys) +
                R"("favorite":false,"bodyAvailable":false,"bodyExpired":false,"bodySize":0,"contentType":"",)"
                R"("finalUrl":"https://api/itens","environmentName":null,"requestSnapshot":null})");

  HistoryPayload favourite = payload_with("h1.bin");
  favourite.favorite = true;
  payloads.emplace("h1", favourite);
  const HistoryListItem item = build_history_list_item(entry, payloads);
  EXPECT_EQ(
      json::encode_compact(item),
      std::string(kEntryKeys) +
          R"("favorite":true,"bodyAvailable":true,"bodyExpired":false,"bodySize":42,)"
          R"("contentType":"application/json","finalUrl":"https://api/itens/final","environmentName":"Dev",)"
          R"("requestSnapshot":{"collectionId":"c","folderId":null,"name":"n","method":"GET","url":"u","params":[],)"
          R"("headers":[],"auth":{"type":"inherit"},"body":{"mode":"none"},"settings":{"timeoutMs":null,)"
          R"("allowInvalidTlsCertificates":false,"assertions":[]},"localVariables":[],"order":0}})");

  const ApiHistoryEntryDetail detail{bare, std::nullopt};
  const std::string written = json::encode_compact(detail);
  EXPECT_TRUE(written.starts_with(R"({"entry":{"id":"h1",)")) << written;
  EXPECT_TRUE(written.ends_with(R"("requestSnapshot":null},"response":null})")) << written;
}

TEST(ApiViews, SendResultEscapesOnlyWhatJsonRequires) {
  ApiSendResult result;
  result.status = 201;
  result.status_text = "Created";
  result.duration_ms = 18446744073709551615ULL;
  result.headers = {{"X-Quote", "a\"b\nc"}, {"X-Text", "ação/\x01"}};
  result.final_url = "https://api/x";
  result.resolved_method = "POST";
  result.resolved_url_masked = "https://api/x?token=[SECRETO]";
  result.curl_command = "curl -X POST 'https://api/x'";
  EXPECT_EQ(json::encode_compact(result),
            R"({"status":201,"statusText":"Created","durationMs":18446744073709551615,"sizeBytes":0,)"
            R"("headers":[["X-Quote","a\"b\nc"],["X-Text","ação/\u0001"]],"cookies":[],"bodyBase64":"",)"
            R"("bodyTruncated":false,"finalUrl":"https://api/x","redirected":false,"unresolvedVariables":[],)"
            R"("resolvedMethod":"POST","resolvedUrlMasked":"https://api/x?token=[SECRETO]","resolvedHeadersMasked":[],)"
            R"("curlCommand":"curl -X POST 'https://api/x'","assertionResults":[]})");

  result.assertion_results = {{"a", true, "Status 201", "201", "Aprovada."}};
  EXPECT_TRUE(json::encode_compact(result).ends_with(
      R"("assertionResults":[{"id":"a","passed":true,"label":"Status 201","actual":"201","message":"Aprovada."}]})"));

  EXPECT_EQ(json::encode_compact(ApiRequestPreview{}),
            R"({"unresolvedVariables":[],"resolvedUrlMasked":"","resolvedHeadersMasked":[],"curlCommand":""})");
}

TEST(ApiViews, WebSocketEvents) {
  const std::pair<ApiWebSocketEvent, std::string_view> cases[] = {
      {{ApiWebSocketEvent::Opened{"s1"}}, R"({"kind":"opened","sessionId":"s1"})"},
      {{ApiWebSocketEvent::Text{"s1", "olá \"mundo\""}}, R"({"kind":"text","sessionId":"s1","text":"olá \"mundo\""})"},
      {ApiWebSocketEvent::binary("s1", std::string("\x00\xff\x10", 3)),
       R"({"kind":"binary","sessionId":"s1","bodyBase64":"AP8Q","sizeBytes":3})"},
      {ApiWebSocketEvent::binary("s1", ""), R"({"kind":"binary","sessionId":"s1","bodyBase64":"","sizeBytes":0})"},
      {{ApiWebSocketEvent::Closed{"s1", std::nullopt, ""}},
       R"({"kind":"closed","sessionId":"s1","code":null,"reason":""})"},
      {{ApiWebSocketEvent::Closed{"s1", 1000, "bye"}},
       R"({"kind":"closed","sessionId":"s1","code":1000,"reason":"bye"})"},
      {{ApiWebSocketEvent::Error{"s1", "falhou"}}, R"({"kind":"error","sessionId":"s1","message":"falhou"})"},
  };
  for (const auto& [event, written] : cases) EXPECT_EQ(json::encode_compact(event), written);
}

KeyValueItem row(std::string key, std::string value, bool enabled = true) {
  return {"id-" + key + value, std::move(key), std::move(value), enabled, std::nullopt};
}

std::string names_and_values(const std::vector<KeyValueItem>& rows) {
  std::string out;
  for (const KeyValueItem& item : rows) out += "[" + item.key + "=" + item.value + "]";
  return out;
}

TEST(ApiHeaderMerge, NearerLevelsReplaceByNameInPlace) {
  struct Case {
    std::vector<std::vector<KeyValueItem>> levels;
    std::string merged;
  };
  const Case cases[] = {
      {{{row("Accept", "a")}, {row("accept", "b")}}, "[accept=b]"},
      {{{row("A", "1"), row("B", "2")}, {row("C", "3"), row("b", "4")}}, "[A=1][b=4][C=3]"},
      {{{row("X", "1")}, {row("x", "2", false)}}, "[X=1]"},
      {{{row("", "1"), row(" \t", "2"), row("\u3000", "3"), row("Y", "4")}}, "[Y=4]"},
      {{{row("X", "1")}, {row(" X", "2"), row("X ", "3")}}, "[X=1][ X=2][X =3]"},
      {{{row("Ação", "1")}, {row("AçãO", "2"), row("aÇão", "3")}}, "[AçãO=2][aÇão=3]"},
      {{{row("X", "1"), row("x", "2")}}, "[x=2]"},
      {{{row("A", "1", false)}, {row("B", "2", false)}}, ""},
  };
  for (const Case& c : cases) {
    std::vector<KeyValueItem> merged;
    for (const auto& level : c.levels) merge_name_value_pairs(level, merged);
    EXPECT_EQ(names_and_values(merged), c.merged);
  }

  // The replacing row is copied whole: its id, description and name's case.
  std::vector<KeyValueItem> merged = {{"old", "Accept", "a", true, "d"}};
  merge_name_value_pairs({{"new", "ACCEPT", "b", true, std::nullopt}}, merged);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0], (KeyValueItem{"new", "ACCEPT", "b", true, std::nullopt}));
}

}  // namespace
}  // namespace qv
