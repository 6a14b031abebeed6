// "api_client.json": reading with its defaults and refusals, and the round
// trip of every kind of record through the three written forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/data.h"
#include "json/decode.h"
#include "json/direct.h"
#include "json/forms.h"

namespace qv {
namespace {

constexpr std::string_view kTexts[] = {"", "ação 日本語 🚀", "aspas \" barra \\ / tab\t linha\n \x01 fim", "{{token}}"};

std::string text_at(std::size_t i) { return std::string(kTexts[i % std::size(kTexts)]); }

std::vector<AuthConfig> every_auth() {
  return {{AuthConfig::Inherit{}},
          {AuthConfig::None{}},
          {AuthConfig::Bearer{""}},
          {AuthConfig::Bearer{"{{token}}"}},
          {AuthConfig::Basic{"usuário", "senha ✓"}},
          {AuthConfig::ApiKey{"X-Key", "v", ApiKeyLocation::Header}},
          {AuthConfig::ApiKey{"", "", ApiKeyLocation::Query}},
          {AuthConfig::OAuth2ClientCredentials{"https://idp/token", "id", "", "", ""}},
          {AuthConfig::OAuth2ClientCredentials{"u", "c", "s", "read write", "api://x"}}};
}

std::vector<KeyValueItem> some_rows(bool present) {
  if (!present) return {};
  return {{"r1", "Accept", "*/*", true, std::nullopt}, {"", "", "", false, "descrição"}};
}

std::vector<RequestBody> every_body(bool present) {
  std::vector<MultipartField> parts = {{"m1", "arquivo", "", "/tmp/ação.bin", true, true},
                                       {"m2", "campo", "valor", std::nullopt, false, false}};
  return {{RequestBody::None{}},
          {RequestBody::Json{"{\"a\": [1, 2]}"}},
          {RequestBody::Graphql{"query { a }", "{}"}},
          {RequestBody::Graphql{"", "not json"}},
          {RequestBody::Text{""}},
          {RequestBody::Xml{"<é/>"}},
          {RequestBody::FormUrlEncoded{some_rows(present)}},
          {RequestBody::MultipartForm{present ? parts : std::vector<MultipartField>{}}},
          {RequestBody::Binary{std::nullopt}},
          {RequestBody::Binary{"C:/dados/corpo.bin"}}};
}

std::vector<ApiAssertion> every_assertion() {
  return {{ApiAssertion::StatusEquals{"a1", true, 0}},
          {ApiAssertion::StatusEquals{"a2", false, 65535}},
          {ApiAssertion::ResponseTimeLessThan{"a3", true, std::numeric_limits<std::uint64_t>::max()}},
          {ApiAssertion::HeaderExists{"", true, "content-type"}},
          {ApiAssertion::HeaderEquals{"a5", false, "X", "ação"}},
          {ApiAssertion::BodyContains{"a6", true, ""}},
          {ApiAssertion::JsonPointerEquals{"a7", true, "/a/0", "1"}}};
}

ApiRequestInput input_at(std::size_t i, bool present) {
  const auto auths = every_auth();
  const auto bodies = every_body(present);
  ApiRequestInput input;
  input.collection_id = "c" + std::to_string(i % 3);
  if (present) input.folder_id = i % 2 ? "" : "f1";
  input.name = text_at(i);
  input.method = i % 2 ? "get" : "POST";
  input.url = "{{base}}/itens/" + std::to_string(i);
  input.params = some_rows(present);
  input.headers = some_rows(present);
  input.auth = auths[i % auths.size()];
  input.body = bodies[i % bodies.size()];
  if (present) {
    input.settings.timeout_ms = i % 2 ? std::numeric_limits<std::uint64_t>::max() : 0;
    input.settings.allow_invalid_tls_certificates = true;
    input.settings.assertions = every_assertion();
  }
  input.local_variables = {
      {"v" + std::to_string(i), "chave", text_at(i + 1), present, present ? "nota" : std::optional<std::string>()}};
  input.order = i % 2 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return input;
}

// Every variant, every optional absent (present = false) and present, the
// extremes of every integer width, empty and non-ASCII texts.
ApiClientData sample_document(bool present) {
  ApiClientData data;
  data.schema_version = present ? std::numeric_limits<std::uint32_t>::max() : 0;
  const std::size_t count = std::max(every_auth().size(), every_body(present).size());
  for (std::size_t i = 0; i < count; ++i) {
    data.requests.push_back({input_at(i, present), "r" + std::to_string(i), text_at(i), text_at(i + 2)});
  }
  for (std::size_t i = 0; i < every_auth().size(); ++i) {
    data.collections.push_back({"c" + std::to_string(i), text_at(i),
                                present ? std::optional(text_at(i + 1)) : std::nullopt, every_auth()[i],
                                some_rows(present), input_at(i, present).local_variables, "t", "t"});
    data.folders.push_back({"f" + std::to_string(i), "c0", present ? std::optional(text_at(i)) : std::nullopt,
                            text_at(i + 3), every_auth()[i], some_rows(present), -static_cast<std::int64_t>(i)});
  }
  data.environments.push_back({"e1", "Produção", {}, "", ""});
  data.environments.push_back({"e2", "", input_at(1, present).local_variables, "t1", "t2"});
  if (present) data.active_environment_id = "e2";
  HistoryEntry entry{"h1",         std::nullopt, "n", "GET", "u",          std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt, "t", {},    std::nullopt, false};
  if (present) {
    entry.request_id = "r1";
    entry.status = 65535;
    entry.duration_ms = std::numeric_limits<std::uint64_t>::max();
    entry.response_size = 0;
    entry.error = "falha ✗";
    entry.response_headers = {{"Set-Cookie", "a=1"}, {"set-cookie", "a=1"}};
    entry.response_body_snippet = "";
    entry.response_body_truncated = true;
  }
  data.history = {entry, entry};
  data.history[1].id = "h2";
  HistoryPayload payload{
      input_at(4, present), std::nullopt, "https://fim", {}, "", std::nullopt, std::nullopt, 0, false, false, {}};
  if (present) {
    payload.environment_name = "Produção";
    payload.cookies = {{"s", "1"}, {"s", "2"}};
    payload.content_type = "application/json; charset=utf-8";
    payload.body_handle = "h1.bin";
    payload.body_sha256 = std::string(64, 'f');
    payload.body_size = std::numeric_limits<std::uint64_t>::max();
    payload.body_truncated = true;
    payload.favorite = true;
    payload.assertion_results = {{"a1", true, "Status", "200", "Aprovada."}, {"", false, "", "", ""}};
  }
  data.history_payloads = {{"h1", payload}, {"sem entrada", payload}};
  data.history_retention =
      present ? HistoryRetention{0, std::numeric_limits<std::uint64_t>::max(), 1, 1048576, false} : HistoryRetention{};
  data.save_response_bodies = !present;
  if (present) data.known_secret_accounts = {"apiclient-var:v1", ""};
  return data;
}

// A long history is read on threads beside the rest, each into room made
// ahead in its heap, its records built in place: it comes out as the tree
// reader gives it, also with a payload's key given twice (the later value
// alone stays) in either half of the payloads, and refused where that
// reader refuses it.
TEST(ApiClientDocument, ALongHistoryReadBesideIsTheTreeReadersRecord) {
  for (const bool present : {false, true}) {
    ApiClientData document = sample_document(present);
    const HistoryEntry entry = document.history.front();
    const HistoryPayload payload = document.history_payloads.begin()->second;
    document.history.clear();
    document.history_payloads.clear();
    for (int i = 0; i < 6'000; ++i) {
      HistoryEntry copy = entry;
      copy.id = "h" + std::to_string(100'000 + i);
      copy.url = "https://api.example.test/itens/" + std::to_string(i) + "?página=" + std::to_string(i % 7);
      document.history.push_back(copy);
      document.history_payloads[copy.id] = payload;
    }
    const std::string text = serialize_api_client_data(document);
    ASSERT_GE(text.size(), 4u * 1024 * 1024);
    EXPECT_EQ(deserialize_api_client_data(text), document) << "present=" << present;

    const std::string first = "\"h100010\": {";
    const std::string later = "\"h105990\": {";
    for (const std::string& repeated : {first, later}) {
      // The payload of the key before it given again under that key, with
      // fewer members: the later value replaces the earlier one whole.
      std::string twice = text;
      const std::size_t at = twice.find(repeated);
      ASSERT_NE(at, std::string::npos);
      const std::string before = "\"h" + std::to_string(std::stoi(repeated.substr(2, 6)) - 1) + "\": {";
      twice.insert(at, before + "\"requestSnapshot\": " + json::encode_compact(payload.request_snapshot) +
                           ", \"finalUrl\": \"https://outro\"},\n    ");
      const ApiClientData tree = json::decode_text<ApiClientData>(twice);
      EXPECT_EQ(tree.history_payloads.at(before.substr(1, 7)).final_url, "https://outro");
      EXPECT_EQ(deserialize_api_client_data(twice), tree) << repeated;
    }

    std::string cut = text.substr(0, text.size() / 3 * 2);
    EXPECT_THROW(deserialize_api_client_data(cut), json::Error);
    std::string repeated_field = text;
    repeated_field.insert(repeated_field.find("\"finalUrl\"", text.size() / 2), "\"finalUrl\": \"x\", ");
    EXPECT_THROW(deserialize_api_client_data(repeated_field), json::Error);
  }
}

TEST(ApiClientDocument, WriteReadWriteGivesTheSameTextAndRecords) {
  for (const bool present : {false, true}) {
    const ApiClientData document = sample_document(present);
    const std::string text = serialize_api_client_data(document);
    const ApiClientData read = deserialize_api_client_data(text);
    EXPECT_EQ(read, document) << "present=" << present;
    EXPECT_EQ(serialize_api_client_data(read), text);
    // The compact form and the sorted tree hold the same keys and values.
    EXPECT_EQ(json::decode_text<ApiClientData>(json::encode_compact(document)), document);
    EXPECT_EQ(json::decode_tree<ApiClientData>(json::encode_tree(document)), document);
    EXPECT_EQ(clone_api_client_data(document), document);
  }
}

TEST(ApiClientDocument, AbsentKeysTakeTheirDefaults) {
  const ApiClientData empty = deserialize_api_client_data(" \t\r\n{} \n");
  EXPECT_EQ(empty, ApiClientData{});
  EXPECT_EQ(empty.schema_version, 0u);
  EXPECT_EQ(empty.history_retention, (HistoryRetention{200, 50, 30, 268435456, true}));
  EXPECT_TRUE(empty.save_response_bodies);

  ApiClientData expected_default;
  expected_default.schema_version = 1;
  EXPECT_EQ(default_api_client_data(), expected_default);
  EXPECT_EQ(serialize_api_client_data(default_api_client_data()),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"collections\": [],\n"
            "  \"folders\": [],\n"
            "  \"requests\": [],\n"
            "  \"environments\": [],\n"
            "  \"activeEnvironmentId\": null,\n"
            "  \"history\": [],\n"
            "  \"historyPayloads\": {},\n"
            "  \"historyRetention\": {\n"
            "    \"maxEntries\": 200,\n"
            "    \"maxBodies\": 50,\n"
            "    \"maxAgeDays\": 30,\n"
            "    \"maxDiskBytes\": 268435456,\n"
            "    \"saveResponseBodies\": true\n"
            "  },\n"
            "  \"saveResponseBodies\": true,\n"
            "  \"knownSecretAccounts\": []\n"
            "}");

  const ApiClientData positional = deserialize_api_client_data(R"([2, [], [], [], [], "e1"])");
  EXPECT_EQ(positional.schema_version, 2u);
  EXPECT_EQ(positional.active_environment_id, "e1");

  // A key the document does not have is dropped on the next write.
  const ApiClientData extra = deserialize_api_client_data(R"({"extra": {"x": [1]}, "activeEnvironmentId": null})");
  EXPECT_EQ(extra, ApiClientData{});
  EXPECT_EQ(serialize_api_client_data(extra).find("extra"), std::string::npos);
}

TEST(ApiClientDocument, RepeatedPayloadMemberKeepsTheLaterAndReadingGoesOn) {
  const ApiClientData data = deserialize_api_client_data(R"({
    "historyPayloads": {
      "h1": {"requestSnapshot": {"collectionId": "c", "name": "n", "method": "GET", "url": "u"}, "finalUrl": "first"},
      "h2": {"requestSnapshot": {"collectionId": "c", "name": "n", "method": "GET", "url": "u"}, "finalUrl": "other"},
      "h1": {"requestSnapshot": {"collectionId": "c", "name": "n", "method": "GET", "url": "u"}, "finalUrl": "later"}
    },
    "saveResponseBodies": false
  })");
  ASSERT_EQ(data.history_payloads.size(), 2u);
  EXPECT_EQ(data.history_payloads.at("h1").final_url, "later");
  EXPECT_EQ(data.history_payloads.at("h2").final_url, "other");
  EXPECT_FALSE(data.save_response_bodies);
}

// A refused file yields nothing but the reader's message, placed where
// reading stopped.
TEST(ApiClientDocument, HostileFilesAreRefusedWithTheReadersMessage) {
  const std::string deep = R"({"collections":)" + std::string(200, '[') + std::string(200, ']') + "}";
  const std::string payload_prefix =
      R"({"historyPayloads":{"h":{"requestSnapshot":{"collectionId":"c","name":"n","method":"GET","url":"u"},)";
  const std::pair<std::string, std::string> cases[] = {
      {deep, "recursion limit exceeded at line 1 column 142"},
      {R"({"schemaVersion":5e3})", "invalid type: floating point `5000.0`, expected u32 at line 1 column 20"},
      {R"({"schemaVersion":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
      {R"({"schemaVersion":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"schemaVersion":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {payload_prefix + R"("finalUrl":"f","bodySize":18446744073709551616}}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 146"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {R"({"collections":null})", "invalid type: null, expected a sequence at line 1 column 19"},
      {R"({"history":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"historyPayloads":null})", "invalid type: null, expected a map at line 1 column 23"},
      {R"({"historyRetention":null})", "invalid type: null, expected struct HistoryRetention at line 1 column 24"},
      {R"({"historyRetention":{"maxEntries":1}})", "missing field `maxBodies` at line 1 column 36"},
      {R"({"saveResponseBodies":null})", "invalid type: null, expected a boolean at line 1 column 26"},
      {R"({"knownSecretAccounts":[1]})", "invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"({"requests":[],"requests":[]})", "duplicate field `requests` at line 1 column 25"},
      {"\"text\"", "invalid type: string \"text\", expected struct ApiClientData at line 1 column 6"},
      {"[0,[],[],[],[],null,[],{},[1,1,1,1,true],true,[],1]",
       "invalid length 12, expected fewer elements in array at line 1 column 50"},
      // A failure inside a tagged value is placed after that value, where
      // the reader has read it whole.
      {R"({"collections":[{"id":"c","name":"n","auth":{"type":"bearer"},"createdAt":"t","updatedAt":"t"}]})",
       "missing field `token` at line 1 column 61"},
      {"{\"folders\":[{\"id\":\"f\",\"collectionId\":\"c\",\"name\":\"n\",\n\"auth\":{\"type\":\"none\",\"type\":"
       "\"basic\"}}]}",
       "duplicate field `type` at line 2 column 28"},
      {R"({"folders":[{"id":"f","collectionId":"c","name":"n","auth":{"type":"Basic"}}]})",
       "unknown variant `Basic`, expected one of `inherit`, `none`, `bearer`, `basic`, `api_key`, "
       "`o_auth2_client_credentials` at line 1 column 74"},
  };
  for (const auto& [text, message] : cases) {
    try {
      deserialize_api_client_data(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const json::Error& error) {
      EXPECT_EQ(error.what(), message) << text;
    }
  }
}

// The store's reader takes a text straight into the records where it can
// and reads it the tree way otherwise: on every text the two must agree,
// the same record or the same refusal. The texts are the written document
// with one fault made in it at a time: bytes dropped, doubled or changed,
// a member repeated, a number made a fraction, a value made another kind.
TEST(ApiClientDocument, TheDirectReaderAgreesWithTheTreeReaderOnEveryText) {
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  const auto next = [&seed](std::size_t bound) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return static_cast<std::size_t>(seed % bound);
  };
  constexpr std::string_view kSwaps[] = {"1.0", "-1", "null", "true", "\"\"", "[]", "{}", "\"x\"", "1e2", "\\u0000"};
  std::size_t accepted = 0;
  std::size_t refused = 0;
  std::size_t direct_reads = 0;
  for (const bool present : {false, true}) {
    const ApiClientData document = sample_document(present);
    for (const std::string& base : {serialize_api_client_data(document), json::encode_compact(document)}) {
      // The written document itself is read the direct way.
      ASSERT_EQ(json::read_direct<ApiClientData>(base), document);
      for (int round = 0; round < 1500; ++round) {
        std::string text = base;
        const std::size_t at = next(text.size());
        switch (round % 6) {
          case 0: text.erase(at, 1 + next(8)); break;
          case 1: text.insert(at, text.substr(at, 1 + next(40))); break;
          case 2: text[at] = "{}[],:\"0-.etn \\"[next(14)]; break;
          case 3: {
            // A member of some object given twice.
            const std::size_t key = text.find("\":", at);
            if (key == std::string::npos) continue;
            const std::size_t start = text.rfind('"', key - 1);
            const std::size_t end = text.find_first_of(",}", key);
            if (start == std::string::npos || end == std::string::npos) continue;
            text.insert(end, "," + text.substr(start, end - start));
            break;
          }
          case 4: {
            // A value swapped for one of another kind or form.
            const std::size_t colon = text.find(": ", at) != std::string::npos ? text.find(": ", at) : text.find(':', at);
            if (colon == std::string::npos) continue;
            const std::size_t value = text.find_first_not_of(" :", colon);
            const std::size_t end = text.find_first_of(",}\n", value);
            if (value == std::string::npos || end == std::string::npos) continue;
            text.replace(value, end - value, kSwaps[next(std::size(kSwaps))]);
            break;
          }
          default: text.insert(at, std::string(1, "\xEF\xBF\x80\x01 \"\\"[next(7)])); break;
        }
        std::optional<ApiClientData> tree;
        std::string tree_error;
        try {
          tree = json::decode_text<ApiClientData>(text);
        } catch (const json::Error& error) {
          tree_error = error.what();
        }
        if (const std::optional<ApiClientData> direct = json::read_direct<ApiClientData>(text)) {
          ASSERT_TRUE(tree) << "only the direct reader took: " << text << "\nthe tree reader said: " << tree_error;
          ASSERT_EQ(*direct, *tree) << text;
          ++direct_reads;
        }
        if (tree) {
          ASSERT_EQ(deserialize_api_client_data(text), *tree) << text;
          ++accepted;
        } else {
          EXPECT_THROW(
              {
                try {
                  deserialize_api_client_data(text);
                } catch (const json::Error& error) {
                  EXPECT_EQ(error.what(), tree_error) << text;
                  throw;
                }
              },
              json::Error)
              << text;
          ++refused;
        }
      }
    }
  }
  // The faults made both kinds of texts, many of each, and the direct way
  // took most of those the tree way took.
  EXPECT_GT(accepted, 500u);
  EXPECT_GT(refused, 2000u);
  EXPECT_GT(direct_reads, accepted / 2);
}

TEST(ApiClientDocument, TreeFormListsKeysByName) {
  const ApiEnvironment environment{"e", "Dev", {}, "t1", "t2"};
  EXPECT_EQ(json::encode_tree(environment).dump(),
            R"({"createdAt":"t1","id":"e","name":"Dev","updatedAt":"t2","variables":[]})");
  EXPECT_EQ(json::encode_compact(environment),
            R"({"id":"e","name":"Dev","variables":[],"createdAt":"t1","updatedAt":"t2"})");
  EXPECT_EQ(json::encode_tree(ApiRequestSettings{}).dump(),
            R"({"allowInvalidTlsCertificates":false,"assertions":[],"timeoutMs":null})");
  EXPECT_EQ(json::encode_tree(AuthConfig{AuthConfig::Basic{"u", "p"}}).dump(),
            R"({"password":"p","type":"basic","username":"u"})");
}

}  // namespace
}  // namespace qv
