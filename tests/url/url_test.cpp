#include "url/url.h"

#include <gtest/gtest.h>

#include <variant>

namespace qv::url {
namespace {

// What a parse should give: the serialization, or the reason it fails.
using Expected = std::variant<std::string, UrlError>;

struct ParseCase {
  std::string input;
  Expected expected;
};

void expect_parse(const UrlResult& result, const ParseCase& test) {
  if (const auto* href = std::get_if<std::string>(&test.expected)) {
    ASSERT_TRUE(result.has_value()) << test.input << " failed with " << static_cast<int>(result.error());
    EXPECT_EQ(result->href(), *href) << test.input;
  } else {
    ASSERT_FALSE(result.has_value()) << test.input << " gave " << result->href();
    EXPECT_EQ(result.error(), std::get<UrlError>(test.expected)) << test.input;
  }
}

TEST(UrlParse, AbsoluteUrlsAreNormalizedOrRefused) {
  const std::vector<ParseCase> cases = {
      // Scheme and host lower-cased, default ports dropped, dot segments
      // removed, the parts percent-encoded each by its own set.
      {"HTTPS://EXAMPLE.com:443/a/../b/./c?x y#z w", "https://example.com/b/c?x%20y#z%20w"},
      {"http://example.com", "http://example.com/"},
      {"http://ex.com:8080", "http://ex.com:8080/"},
      {"ws://h:80/", "ws://h/"},
      {"wss://h:443", "wss://h/"},
      {"ftp://h:21/", "ftp://h/"},
      {"http://h:0/", "http://h:0/"},
      {"http://h:/", "http://h/"},
      {"http://h:0080/", "http://h/"},
      {"sc://h:80/", "sc://h:80/"},
      // Leading and trailing controls and spaces go, tabs and newlines
      // anywhere are ignored.
      {" \t\x01http://a/b\n c\r\n \x1f", "http://a/b%20c"},
      {"ht\ttp://a/", "http://a/"},
      // User information: everything up to the last "@", the first ":"
      // separating username and password.
      {"http://user:pa:ss@h/", "http://user:pa%3Ass@h/"},
      {"http://a@b@c/", "http://a%40b@c/"},
      {"http://:@h/", "http://h/"},
      {"http://:pw@h/", "http://:pw@h/"},
      // Paths.
      {"http://h/{x}|`^", "http://h/%7Bx%7D|%60^"},
      {"http://h/a/%2e%2E/b", "http://h/b"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/.", "http://h/a/"},
      {"http://h/a/../../..", "http://h/"},
      {"http://h\\a\\b", "http://h/a/b"},
      {"http:///x", "http://x/"},
      {"http://h/é", "http://h/%C3%A9"},
      {"http://h/\xff", "http://h/%EF%BF%BD"},
      // Queries and fragments.
      {"http://h/?q'\"<>`", "http://h/?q%27%22%3C%3E`"},
      {"sc://h/?q'", "sc://h/?q'"},
      {"http://h/#a`b<c>\"d e#", "http://h/#a%60b%3Cc%3E%22d%20e#"},
      {"http://h/?%zz%41", "http://h/?%zz%41"},
      // Other schemes: opaque hosts and paths keep their case and bytes.
      {"sc://H/a/../b", "sc://H/b"},
      {"sc:/a/../b", "sc:/b"},
      {"sc:x y?q", "sc:x y?q"},
      {"mailto:A@B.com", "mailto:A@B.com"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"sc://", "sc://"},
      {"sc://h%C3%A9\x01/", "sc://h%C3%A9%01/"},
      {"non-spec:/.//p", "non-spec:/.//p"},
      // file URLs.
      {"file:///C|/a", "file:///C:/a"},
      {"file://localhost/etc", "file:///etc"},
      {"file:/x", "file:///x"},
      {"file://C:/x", "file:///C:/x"},
      {"file:///C:/a/../../b", "file:///C:/b"},
      {"FILE://Host/p", "file://host/p"},
      // Failures.
      {"", UrlError::missing_scheme},
      {"/path", UrlError::missing_scheme},
      {"example.com/a", UrlError::missing_scheme},
      {"1http://x/", UrlError::missing_scheme},
      {"http://", UrlError::missing_host},
      {"http://u@/", UrlError::missing_host},
      {"http://:80/", UrlError::missing_host},
      {"http://h:65536/", UrlError::invalid_port},
      {"http://h:8a/", UrlError::invalid_port},
      {"http://h:99999999999999999999/", UrlError::invalid_port},
      {"sc://h\\a", UrlError::invalid_host},
      {"sc://a b/", UrlError::invalid_host},
  };
  for (const auto& test : cases) expect_parse(parse_url(test.input), test);
}

TEST(UrlParse, SpecialHostsAreAddressesOrAsciiDomains) {
  const std::vector<ParseCase> cases = {
      // IPv4 in every lenient form: fewer parts, octal, hexadecimal.
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0300.0250.0.1/", "http://192.168.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://1.2.65535/", "http://1.2.255.255/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://1.0x/", "http://1.0.0.0/"},
      {"http://0X7F.0.0.01/", "http://127.0.0.1/"},
      {"http://09.com/", "http://09.com/"},
      {"http://4294967296/", UrlError::invalid_host},
      {"http://0x100000000/", UrlError::invalid_host},
      {"http://1.2.3.256/", UrlError::invalid_host},
      {"http://256.1.1.1/", UrlError::invalid_host},
      {"http://1.2.3.4.5/", UrlError::invalid_host},
      {"http://foo.0x/", UrlError::invalid_host},
      {"http://foo.09/", UrlError::invalid_host},
      {"http://1..2/", UrlError::invalid_host},
      // IPv6: the first longest run of zeros compressed, embedded IPv4
      // written as hexadecimal, lower case.
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[1:0:0:0:0:0:0:1]/", "http://[1::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
      {"http://[0:0:0:0:0:0:0:0]/", "http://[::]/"},
      {"http://[::1:2:3:4:5:6:7]/", "http://[0:1:2:3:4:5:6:7]/"},
      {"http://[ABCD:EF01::]/", "http://[abcd:ef01::]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"sc://[::1]/", "sc://[::1]/"},
      {"http://[::1/", UrlError::invalid_host},
      {"http://[1::2::3]/", UrlError::invalid_host},
      {"http://[1:2:3:4:5:6:7:8:9]/", UrlError::invalid_host},
      {"http://[1:2:3:4:5:6:7]/", UrlError::invalid_host},
      {"http://[::1.2.3.04]/", UrlError::invalid_host},
      {"http://[::1.2.3]/", UrlError::invalid_host},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", UrlError::invalid_host},
      {"http://[g::]/", UrlError::invalid_host},
      {"http://[:1]/", UrlError::invalid_host},
      {"http://[1:]/", UrlError::invalid_host},
      // Domains: percent-decoded, mapped and converted to Punycode by
      // nontransitional processing (ß stays ß), the three Unicode full stops
      // read as dots, empty labels kept.
      {"http://EXAMPLE.COM./", "http://example.com./"},
      {"http://a..b/", "http://a..b/"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://münchen.de/", "http://xn--mnchen-3ya.de/"},
      {"http://MÜNCHEN.DE/", "http://xn--mnchen-3ya.de/"},
      {"http://faß.de/", "http://xn--fa-hia.de/"},
      {"http://a\xE3\x80\x82" "b\xEF\xBC\x8E" "c\xEF\xBD\xA1" "d/", "http://a.b.c.d/"},
      {"http://%E2%80%8Bx/", "http://x/"},
      {"http://xn--mnchen-3ya.de/", "http://xn--mnchen-3ya.de/"},
      {"http://XN--MNCHEN-3YA.DE/", "http://xn--mnchen-3ya.de/"},
      {"http://xn--a.com/", UrlError::invalid_host},
      {"http://ex%2541/", UrlError::invalid_host},
      {"http://a b/", UrlError::invalid_host},
      {"http://a<b/", UrlError::invalid_host},
      {"http://a%00b/", UrlError::invalid_host},
      {"http://%C2%AD/", UrlError::invalid_host},
      {"http://\xEF\xBF\xBD/", UrlError::invalid_host},
      {"http://%ff/", UrlError::invalid_host},
  };
  for (const auto& test : cases) expect_parse(parse_url(test.input), test);
}

TEST(UrlParse, ReferencesResolveAgainstTheirBase) {
  struct Group {
    std::string base;
    std::vector<ParseCase> cases;
  };
  const std::vector<Group> groups = {
      {"http://a/b/c/d;p?q",
       {
           {"g", "http://a/b/c/g"},
           {"./g", "http://a/b/c/g"},
           {"g/", "http://a/b/c/g/"},
           {"/g", "http://a/g"},
           {"//g", "http://g/"},
           {"?y", "http://a/b/c/d;p?y"},
           {"g?y", "http://a/b/c/g?y"},
           {"#s", "http://a/b/c/d;p?q#s"},
           {"g#s", "http://a/b/c/g#s"},
           {";x", "http://a/b/c/;x"},
           {"", "http://a/b/c/d;p?q"},
           {".", "http://a/b/c/"},
           {"..", "http://a/b/"},
           {"../g", "http://a/b/g"},
           {"../../../g", "http://a/g"},
           {"g;x=1/../y", "http://a/b/c/y"},
           {"http:g", "http://a/b/c/g"},
           {"https:g", "https://g/"},
           {"\\\\server\\x", "http://server/x"},
           {" /g ", "http://a/g"},
           {"HTTP://OTHER/x", "http://other/x"},
           {"sc:x", "sc:x"},
           {"//", UrlError::missing_host},
           {"//h:x/", UrlError::invalid_port},
       }},
      {"sc:opaque?q",
       {
           {"#f", "sc:opaque?q#f"},
           {"x", UrlError::missing_scheme},
           {"?y", UrlError::missing_scheme},
       }},
      {"sc://h/a/b",
       {
           {"../c", "sc://h/c"},
           {"//other/x", "sc://other/x"},
           {"\\x", "sc://h/a/\\x"},
       }},
      {"file:///C:/dir/f",
       {
           {"/x", "file:///C:/x"},
           {"D|/y", "file:///D:/y"},
           {"D:/y", "d:/y"},
           {"..\\..\\z", "file:///C:/z"},
           {"?q", "file:///C:/dir/f?q"},
       }},
  };
  for (const auto& group : groups) {
    const auto base = parse_url(group.base);
    ASSERT_TRUE(base.has_value()) << group.base;
    for (const auto& test : group.cases) expect_parse(parse_url(test.input, *base), test);
  }
}

TEST(UrlParts, AccessorsReturnTheSerializedParts) {
  const auto url = parse_url("https://user:pw@Example.com:8443/p/a th?q=1#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->protocol(), "https:");
  EXPECT_EQ(url->username(), "user");
  EXPECT_EQ(url->password(), "pw");
  EXPECT_TRUE(url->has_host());
  EXPECT_EQ(url->hostname(), "example.com");
  EXPECT_EQ(url->host(), "example.com:8443");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->effective_port(), 8443);
  EXPECT_EQ(url->pathname(), "/p/a%20th");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->search(), "?q=1");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->hash(), "#frag");
  EXPECT_EQ(url->origin(), "https://example.com:8443");
  EXPECT_TRUE(url->is_special());
  EXPECT_FALSE(url->has_opaque_path());
}

TEST(UrlParts, EmptyAndAbsentPartsDiffer) {
  struct Case {
    std::string input;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    std::string search;
    std::string hash;
  };
  const std::vector<Case> cases = {
      {"http://h/", std::nullopt, std::nullopt, "", ""},
      {"http://h/?#", "", "", "", ""},
      {"http://h/?a#b", "a", "b", "?a", "#b"},
  };
  for (const auto& test : cases) {
    const auto url = parse_url(test.input);
    ASSERT_TRUE(url.has_value()) << test.input;
    EXPECT_EQ(url->query(), test.query) << test.input;
    EXPECT_EQ(url->fragment(), test.fragment) << test.input;
    EXPECT_EQ(url->search(), test.search) << test.input;
    EXPECT_EQ(url->hash(), test.hash) << test.input;
  }
}

TEST(UrlParts, HostsPortsAndOrigins) {
  struct Case {
    std::string input;
    bool has_host;
    std::string host;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> effective_port;
    std::string pathname;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"http://h/", true, "h", std::nullopt, 80, "/", "http://h"},
      {"http://h:80/", true, "h", std::nullopt, 80, "/", "http://h"},
      {"https://h:80/", true, "h:80", 80, 80, "/", "https://h:80"},
      {"ws://[::1]:81/x", true, "[::1]:81", 81, 81, "/x", "ws://[::1]:81"},
      {"ftp://h/", true, "h", std::nullopt, 21, "/", "ftp://h"},
      {"file:///x", true, "", std::nullopt, std::nullopt, "/x", "null"},
      {"sc://H:7/", true, "H:7", 7, 7, "/", "null"},
      {"sc://h", true, "h", std::nullopt, std::nullopt, "", "null"},
      {"mailto:x@y", false, "", std::nullopt, std::nullopt, "x@y", "null"},
      {"sc:/.//p", false, "", std::nullopt, std::nullopt, "//p", "null"},
      {"blob:https://a.com:444/uuid", false, "", std::nullopt, std::nullopt, "https://a.com:444/uuid",
       "https://a.com:444"},
      {"blob:ftp://a/uuid", false, "", std::nullopt, std::nullopt, "ftp://a/uuid", "null"},
  };
  for (const auto& test : cases) {
    const auto url = parse_url(test.input);
    ASSERT_TRUE(url.has_value()) << test.input;
    EXPECT_EQ(url->has_host(), test.has_host) << test.input;
    EXPECT_EQ(url->host(), test.host) << test.input;
    EXPECT_EQ(url->port(), test.port) << test.input;
    EXPECT_EQ(url->effective_port(), test.effective_port) << test.input;
    EXPECT_EQ(url->pathname(), test.pathname) << test.input;
    EXPECT_EQ(url->origin(), test.origin) << test.input;
  }
  EXPECT_TRUE(parse_url("mailto:x")->has_opaque_path());
  EXPECT_EQ(parse_url("HTTP://A/").value(), parse_url("http://a:80").value());
}

TEST(UrlParts, AppendedQueryPairsFollowTheQueryAndPrecedeTheFragment) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string input;
    Pairs pairs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"http://h/p#f", {{"a b", "1"}}, "http://h/p?a+b=1#f"},
      {"http://h/p?x=1", {{"x", "2"}, {"é", "&="}}, "http://h/p?x=1&x=2&%C3%A9=%26%3D"},
      {"http://h/p?", {{"k", "v"}}, "http://h/p?k=v"},
      {"http://h/p?x y", {{"k", ""}}, "http://h/p?x%20y&k="},
      {"http://h/p#f", {}, "http://h/p#f"},
      {"sc:opaque", {{"k", "v"}}, "sc:opaque?k=v"},
  };
  for (const auto& test : cases) {
    auto url = parse_url(test.input).value();
    url.append_query_pairs(test.pairs);
    EXPECT_EQ(url.href(), test.expected) << test.input;
    // The result reads back as the same URL.
    EXPECT_EQ(parse_url(url.href()).value(), url) << test.input;
  }
}

TEST(PercentEncoding, EachSetEncodesItsOwnCharacters) {
  const std::string input = " !\"#$%&'()*+,/:;<=>?@[\\]^`{|}~-._*aZ9\x01\x7F\xC3\xA9";
  const std::string tail = "-._*aZ9%01%7F%C3%A9";
  struct Case {
    EncodeSet set;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {EncodeSet::c0_control, " !\"#$%&'()*+,/:;<=>?@[\\]^`{|}~" + tail},
      {EncodeSet::fragment, "%20!%22#$%&'()*+,/:;%3C=%3E?@[\\]^%60{|}~" + tail},
      {EncodeSet::query, "%20!%22%23$%&'()*+,/:;%3C=%3E?@[\\]^`{|}~" + tail},
      {EncodeSet::special_query, "%20!%22%23$%&%27()*+,/:;%3C=%3E?@[\\]^`{|}~" + tail},
      {EncodeSet::path, "%20!%22%23$%&'()*+,/:;%3C=%3E%3F@[\\]^%60%7B|%7D~" + tail},
      {EncodeSet::userinfo, "%20!%22%23$%&'()*+,%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~" + tail},
      {EncodeSet::component,
       "%20!%22%23%24%25%26'()*%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~" + tail},
      {EncodeSet::form,
       "%20%21%22%23%24%25%26%27%28%29*%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E" + tail},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(percent_encode(input, test.set), test.expected) << static_cast<int>(test.set);
  }
  EXPECT_EQ(percent_encode("a b+c", EncodeSet::form, true), "a+b%2Bc");
}

TEST(PercentEncoding, DecodingTakesOnlyCompleteEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%41%2f%2F", "A//"}, {"%C3%A9", "\xC3\xA9"}, {"a%20b", "a b"}, {"%2e%2E", ".."},
      {"%zz%4", "%zz%4"},   {"%41%", "A%"},           {"%%41", "%A"},   {"%", "%"},
      {"%00", std::string(1, '\0')}, {"a+b", "a+b"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(percent_decode(input), expected) << input;
}

TEST(PercentEncoding, FormSerializationJoinsEncodedPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<Pairs, std::string>> cases = {
      {{{"a", "1 2"}, {"\xC3\xA9", "&"}}, "a=1+2&%C3%A9=%26"},
      {{}, ""},
      {{{"", ""}, {"*-._", "~=+"}}, "=&*-._=%7E%3D%2B"},
  };
  for (const auto& [pairs, expected] : cases) EXPECT_EQ(serialize_form_urlencoded(pairs), expected) << expected;
}

}  // namespace
}  // namespace qv::url
