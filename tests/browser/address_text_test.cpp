#include "browser/address_text.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace qv::browser {
namespace {

TEST(AllowedBrowserUrl, OnlyWebAddressesAndTheBlankPage) {
  const struct {
    const char* text;
    bool allowed;
  } cases[] = {
      {"about:blank", true},           {"about:blank#top", false},    {"https://example.com/a", true},
      {"HTTP://Example.com", true},    {"file:///etc/passwd", false}, {"ftp://example.com/", false},
      {"mailto:a@example.com", false}, {"myapp:open", false},         {"not an address", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_browser_url(c.text), c.allowed) << c.text;
}

TEST(NormalizeHttpUrl, SerializesWebAddressesOnly) {
  EXPECT_EQ(normalize_http_url("https://Example.COM"), "https://example.com/");
  EXPECT_EQ(normalize_http_url("http://example.com:80/a b"), "http://example.com/a%20b");
  EXPECT_EQ(normalize_http_url("mailto:a@example.com"), std::nullopt);
  EXPECT_EQ(normalize_http_url("about:blank"), std::nullopt);
}

TEST(CutText, KeepsShortTextsAndCutsOnCharacterBoundaries) {
  EXPECT_EQ(cut_text(std::string(8192, 'a'), 8192), std::string(8192, 'a'));
  EXPECT_EQ(cut_text(std::string(9000, 'a'), 8192), std::string(8192, 'a') + "…");
  // "é" is two bytes: a cut that would split it leaves it out whole.
  EXPECT_EQ(cut_text("abé", 3), "ab…");
  EXPECT_EQ(cut_text("", 0), "");
}

TEST(RedactUrlQuery, RedactsSecretsAndReencodesTheQuery) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://example.com/p?access_token=abc&q=x#frag", "https://example.com/p?access_token=%5BREDACTED%5D&q=x#frag"},
      {"https://example.com/?token=t&q=a", "https://example.com/?token=%5BREDACTED%5D&q=a"},
      {"https://example.com/?q=a+b&r=a%20b", "https://example.com/?q=a+b&r=a+b"},
      {"https://example.com/?Api-Key=1&sessionId=2&page=3",
       "https://example.com/?Api-Key=%5BREDACTED%5D&sessionId=%5BREDACTED%5D&page=3"},
      {"https://example.com", "https://example.com/"},
      {"https://example.com/?", "https://example.com/?"},
      {"https://example.com/?&&a", "https://example.com/?a="},
      {"https://user:secret@example.com/", "https://user:%5BREDACTED%5D@example.com/"},
      {"not a url ?token=1", "not a url ?token=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_query(c.in), c.out) << c.in;
}

TEST(RedactUrlQuery, BoundsLongValuesAndLongTexts) {
  const std::string value(600, 'v');
  EXPECT_EQ(redact_url_query("https://example.com/?q=" + value),
            "https://example.com/?q=" + std::string(512, 'v') + "%E2%80%A6");
  const std::string long_text(9000, 'x');
  EXPECT_EQ(redact_url_query(long_text), std::string(8192, 'x') + "…");
}

TEST(SensitiveQueryKey, MatchesTheWordsAnywhereIgnoringCaseAndSeparators) {
  for (const char* name : {"token", "ACCESS_TOKEN", "x-api-key", "sessionid", "barcode", "Pass_Word", "oauth",
                           "client-credential", "passwd", "refresh-token", "secret_value"}) {
    EXPECT_TRUE(is_sensitive_query_key(name)) << name;
  }
  for (const char* name : {"page", "q", "id", "sort", ""}) EXPECT_FALSE(is_sensitive_query_key(name)) << name;
}

TEST(CleanPageTitle, StripsControlsBoundsThenTrims) {
  EXPECT_EQ(clean_page_title(std::string(150, 'a')), std::string(100, 'a'));
  EXPECT_EQ(clean_page_title(std::string(10, ' ') + std::string(150, 'b')), std::string(90, 'b'));
  EXPECT_EQ(clean_page_title("   "), "");
  EXPECT_EQ(clean_page_title("\x01\x02\x7f"), "");
  EXPECT_EQ(clean_page_title(" Tab\tTitle "), "TabTitle");
}

TEST(StripControlChars, KeepsTheFirstCharactersThatAreNotControls) {
  EXPECT_EQ(strip_control_chars("a\nb\xC2\x85"
                                "cd",
                                3),
            "abc");
  EXPECT_EQ(strip_control_chars("abc", 0), "");
  EXPECT_EQ(strip_control_chars("ééé", 2), "éé");
}

TEST(TruncateJsonString, OnlyStringsAndBounded) {
  const Json text = std::string(9000, 'a');
  EXPECT_EQ(truncate_json_string(&text), std::string(8192, 'a') + "…");
  const Json number = 4;
  EXPECT_EQ(truncate_json_string(&number), std::nullopt);
  EXPECT_EQ(truncate_json_string(nullptr), std::nullopt);
}

TEST(CollectJsonNumbers, TakesNumbersInOrder) {
  const Json values = Json::array({1, "x", 2.5, nullptr, -3});
  EXPECT_EQ(collect_json_numbers(values), (std::vector<double>{1.0, 2.5, -3.0}));
  EXPECT_TRUE(collect_json_numbers(Json::array()).empty());
}

}  // namespace
}  // namespace qv::browser
