// A pasted curl command line read into the fields of a new request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiclient/import.h"
#include "apiclient/import_codec.h"
#include "import_support.h"
#include "json/forms.h"
#include "text/uuid.h"

namespace qv {
namespace {

using test::error_of;

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs header_pairs(const ApiCurlImport& result) {
  Pairs out;
  for (const KeyValueItem& row : result.headers) out.emplace_back(row.key, row.value);
  return out;
}

TEST(CurlImport, RefusesWhatIsNotACurlCommandWithAUrl) {
  constexpr std::string_view kNotCurl = "O texto colado não parece ser um comando curl.";
  constexpr std::string_view kNoUrl = "Não foi possível encontrar a URL no comando curl colado.";
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", kNotCurl},         {"  \n ", kNotCurl},  {"wget https://a.test", kNotCurl},
      {"curl.exe https://a.test", kNotCurl}, {"CURL https://a.test", kNotCurl},
      {"curl", kNoUrl},       {"curl -s -L -H 'A: b'", kNoUrl},
  };
  for (const auto& [command, message] : cases) {
    const AppError error = error_of([&] { parse_curl_command(command); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation) << command;
    EXPECT_EQ(error.message, message) << command;
  }
}

TEST(CurlImport, SplitsWordsLikeAShellWithoutExpandingAnything) {
  struct Case {
    std::string_view command;
    std::string_view url;
  };
  const std::vector<Case> cases = {
      {"curl \\\n  'https://a.test/x?a=1&b=2'", "https://a.test/x?a=1&b=2"},
      {"curl \"https://a.test/$HOME/\\$x/\\n/\\\\\"", "https://a.test/$HOME/$x/\\n/\\"},
      {"curl https://a.test/a\\ b", "https://a.test/a b"},
      {"curl '' https://a.test", ""},
      {"curl 'https://a.test/unclosed", "https://a.test/unclosed"},
      {"curl $(rm -rf /) https://a.test", "$(rm"},
      {"curl -o out.txt https://a.test", "out.txt"},
      {"curl https://a.test --url https://b.test", "https://b.test"},
      {"curl\thttps://a.test\u00a0https://b.test", "https://a.test"},
      {"curl https://a.test\\", "https://a.test"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_curl_command(c.command).url, c.url) << c.command;
}

TEST(CurlImport, MethodHeadersAndUser) {
  const ApiCurlImport result = parse_curl_command(
      "curl -X post -X patch -H 'Accept: application/json' -H 'X-Empty;' -H ' Key :  v:1 ' -b 'a=1; b=2' "
      "-A 'agent/1' -u 'ana:se:nha' https://a.test -H");
  EXPECT_EQ(result.method, "PATCH");
  EXPECT_EQ(header_pairs(result), (Pairs{{"Accept", "application/json"}, {"Key", "v:1"}, {"Cookie", "a=1; b=2"},
                                          {"User-Agent", "agent/1"}}));
  EXPECT_EQ(result.auth, AuthConfig{(AuthConfig::Basic{"ana", "se:nha"})});
  EXPECT_EQ(result.body, RequestBody{RequestBody::None{}});
  for (const KeyValueItem& row : result.headers) {
    EXPECT_TRUE(text::is_uuid_v4_text(row.id));
    EXPECT_TRUE(row.enabled);
  }
  EXPECT_EQ(parse_curl_command("curl -u ana https://a.test").auth, AuthConfig{(AuthConfig::Basic{"ana", ""})});
  EXPECT_EQ(parse_curl_command("curl https://a.test").auth, AuthConfig{AuthConfig::None{}});
  EXPECT_EQ(parse_curl_command("curl https://a.test").method, "GET");
}

TEST(CurlImport, Bodies) {
  struct Case {
    std::string_view command;
    std::string_view method;
    std::string body_json;  // the body's JSON form, row ids left out
  };
  const std::vector<Case> cases = {
      {"curl -d 'a=1' -d 'b=2' https://a.test", "POST",
       R"({"mode":"form_url_encoded","fields":[{"key":"a","value":"1"},{"key":"b","value":"2"}]})"},
      {"curl -G -d '&x&=y' https://a.test", "POST",
       R"({"mode":"form_url_encoded","fields":[{"key":"x","value":""},{"key":"","value":"y"}]})"},
      {"curl --data-raw '  {\"a\": \"\\n\"}' https://a.test", "POST", R"({"mode":"json","text":"  {\"a\": \"\\n\"}"})"},
      {"curl --data-binary a=1 https://a.test", "POST", R"({"mode":"text","text":"a=1"})"},
      {"curl --data-binary '[1]' https://a.test", "POST", R"({"mode":"json","text":"[1]"})"},
      {"curl -d @secrets.txt --data-urlencode 'q=a b' https://a.test", "POST",
       R"({"mode":"form_url_encoded","fields":[{"key":"@secrets.txt","value":""},{"key":"q","value":"a b"}]})"},
      {"curl -X PUT -F 'file=@photo.png' -F ' name = x ' -d 'plain' -d 'k=v' https://a.test", "PUT",
       R"({"mode":"multipart_form","fields":[{"key":"file","value":"@photo.png","filePath":null,"isFile":true},)"
       R"({"key":"name","value":"x","filePath":null,"isFile":false},{"key":"k","value":"v","filePath":null,"isFile":false}]})"},
  };
  for (const Case& c : cases) {
    const ApiCurlImport result = parse_curl_command(c.command);
    EXPECT_EQ(result.method, c.method) << c.command;
    Json body = json::encode(result.body);
    if (body.contains("fields")) {
      for (Json& field : body["fields"]) {
        EXPECT_TRUE(text::is_uuid_v4_text(field["id"].get<std::string>()));
        EXPECT_EQ(field["enabled"], true);
        field.erase("id");
        field.erase("enabled");
        field.erase("description");
      }
    }
    EXPECT_EQ(json::write_compact(body), c.body_json) << c.command;
  }
}

TEST(CurlImport, ReplyForm) {
  const ApiCurlImport result = parse_curl_command("curl https://a.test");
  EXPECT_EQ(json::encode_compact(result),
            R"({"method":"GET","url":"https://a.test","headers":[],"auth":{"type":"none"},"body":{"mode":"none"}})");
}

}  // namespace
}  // namespace qv
