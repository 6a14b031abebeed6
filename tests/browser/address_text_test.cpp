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
  // Look-alike letters read as the word they imitate; ASCII digits do not.
  for (const char* name : {"p\u0430ssword", "\uFF41\uFF55\uFF54\uFF48", "SE\u0421RET", "api\u2011key"}) {
    EXPECT_TRUE(is_sensitive_query_key(name)) << name;
  }
  for (const char* name : {"p\u00E1gina", "\u0438\u043C\u044F", "t0ken", "pa55word"}) {
    EXPECT_FALSE(is_sensitive_query_key(name)) << name;
  }
}

TEST(SensitiveQueryKey, AddressesAlsoHideSignedTokensAndSignatures) {
  // Names an address never shows, though some are plain attribute names.
  for (const char* name : {"jwt", "id_token", "refresh_token", "session", "sig", "signature", "X-Amz-Signature",
                           "code", "auth_jwt", "hmac-sig"}) {
    EXPECT_TRUE(is_sensitive_url_query_key(name)) << name;
  }
  for (const char* name : {"jwt", "sig", "signature"}) EXPECT_FALSE(is_sensitive_query_key(name)) << name;
  for (const char* name : {"page", "design", "signal", "q"}) EXPECT_FALSE(is_sensitive_url_query_key(name)) << name;
  EXPECT_EQ(redact_url_query("https://e.com/?jwt=a.b.c&sig=s&design=d&signature=x"),
            "https://e.com/?jwt=%5BREDACTED%5D&sig=%5BREDACTED%5D&design=d&signature=%5BREDACTED%5D");
}

TEST(RedactUrlQuery, HidesSecretsInPathParametersSemicolonPairsAndLookAlikeNames) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      // Path parameters of each segment; the segment and plain parameters stay.
      {"https://e.com/app;jsessionid=ABC123?q=1", "https://e.com/app;jsessionid=%5BREDACTED%5D?q=1"},
      {"https://e.com/a;v=1;JSESSIONID=x/b;token=y/c;p",
       "https://e.com/a;v=1;JSESSIONID=%5BREDACTED%5D/b;token=%5BREDACTED%5D/c;p"},
      {"https://e.com/p;v=2/x;y", "https://e.com/p;v=2/x;y"},
      {"https://e.com/x;j%D1%95essionid=1", "https://e.com/x;j%D1%95essionid=%5BREDACTED%5D"},
      // Pairs joined by ";" inside one query value.
      {"https://e.com/?q=a;token=secret;b=2&page=3", "https://e.com/?q=a%3Btoken%3D%5BREDACTED%5D%3Bb%3D2&page=3"},
      {"https://e.com/?a=1;session=xyz", "https://e.com/?a=1%3Bsession%3D%5BREDACTED%5D"},
      {"https://e.com/?q=a;b;c=d", "https://e.com/?q=a%3Bb%3Bc%3Dd"},
      // Names that read as a sensitive word: Cyrillic and Greek letters,
      // fullwidth letters, an invisible space inside the word.
      {"https://e.com/?p\xD0\xB0ssword=hunter2", "https://e.com/?p%D0%B0ssword=%5BREDACTED%5D"},
      {"https://e.com/?t%CE%BFken=1", "https://e.com/?t%CE%BFken=%5BREDACTED%5D"},
      {"https://e.com/?%EF%BD%94%EF%BD%8F%EF%BD%8B%EF%BD%85%EF%BD%8E=1",
       "https://e.com/?%EF%BD%94%EF%BD%8F%EF%BD%8B%EF%BD%85%EF%BD%8E=%5BREDACTED%5D"},
      {"https://e.com/?pass%E2%80%8Bword=1", "https://e.com/?pass%E2%80%8Bword=%5BREDACTED%5D"},
      {"https://e.com/?%D1%95ig=1", "https://e.com/?%D1%95ig=%5BREDACTED%5D"},
      // Names outside ASCII that read as nothing sensitive keep their value.
      {"https://e.com/?p%C3%A1gina=2&%D0%B8%D0%BC%D1%8F=x", "https://e.com/?p%C3%A1gina=2&%D0%B8%D0%BC%D1%8F=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_query(c.in), c.out) << c.in;
  EXPECT_EQ(redact_urls_in_text("at https://h/app;jsessionid=S1:3:4 and https://h/a;b=c"),
            "at https://h/app;jsessionid=%5BREDACTED%5D:3:4 and https://h/a;b=c");
}

TEST(RedactUrlsInText, RewritesOnlyAddressesThatCanHoldASecret) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Error: boom\n    at f (http://h:8/s.js?token=V&q=1:3:15)\n    at http://h:8/s.js?jwt=W:9",
       "Error: boom\n    at f (http://h:8/s.js?token=%5BREDACTED%5D&q=1:3:15)\n    at "
       "http://h:8/s.js?jwt=%5BREDACTED%5D:9"},
      {"see https://u:pw@h/x.", "see https://u:%5BREDACTED%5D@h/x."},
      {"'wss://h/live?session=S'", "'wss://h/live?session=%5BREDACTED%5D'"},
      // Addresses with nothing to hide keep the page's own spelling.
      {"at HTTP://H/a.js:1:2 and http://h", "at HTTP://H/a.js:1:2 and http://h"},
      {"no address :// here", "no address :// here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_urls_in_text(c.in), c.out) << c.in;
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
