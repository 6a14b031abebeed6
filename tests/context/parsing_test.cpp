#include <gtest/gtest.h>

#include "context/glob.h"
#include "context/semver.h"
#include "context/url.h"

namespace qv::context {
namespace {

TEST(SemVerParsing, AcceptsOnlySemanticVersions) {
  EXPECT_EQ(parse_semver("1.0.25"), (SemVer{1, 0, 25, {}, {}}));
  EXPECT_EQ(parse_semver("0.0.0-alpha.1+build.7-x"), (SemVer{0, 0, 0, {"alpha", "1"}, {"build", "7-x"}}));
  EXPECT_EQ(parse_semver("18446744073709551615.0.0").major, UINT64_MAX);
  EXPECT_EQ(parse_semver("1.2.3+001").build, std::vector<std::string>{"001"});  // build metadata may lead with 0
  for (const char* bad : {"", "1", "1.0", "1.0.25.1", "01.0.0", "1.00.0", "v1.0.0", "1.0.0-", "1.0.0-01",
                          "1.0.0-a..b", "1.0.0+", "1.0.0+a_b", "18446744073709551616.0.0", " 1.0.0", "1.0.x"}) {
    EXPECT_THROW(parse_semver(bad), SemVerError) << bad;
  }
}

TEST(SemVerOrder, FollowsSemanticVersionPrecedence) {
  // Each version is older than the next (the specification's own example
  // chain, then the numeric fields).
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.2", "1.0.10", "1.2.0", "1.10.0", "2.0.0",
                             "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const SemVer older = parse_semver(ascending[i]);
    const SemVer newer = parse_semver(ascending[i + 1]);
    EXPECT_LT(compare_semver(older, newer), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_semver(newer, older), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_EQ(compare_semver(parse_semver("1.0.25"), parse_semver("1.0.25+build.9")), 0);
  EXPECT_EQ(compare_semver(parse_semver("1.0.0-rc.1"), parse_semver("1.0.0-rc.1")), 0);
}

TEST(UrlParsing, AbsoluteUrlsWithAnAuthority) {
  const Url dev = parse_url("http://localhost:1420/");
  EXPECT_EQ(dev.scheme, "http");
  EXPECT_EQ(dev.host, "localhost");
  EXPECT_EQ(dev.port, 1420);
  EXPECT_EQ(dev.path, "/");
  const Url full = parse_url("HTTPS://User@Example.COM:443/a%20b?q=1#frag");
  EXPECT_EQ(full.scheme, "https");
  EXPECT_EQ(full.userinfo, "User");
  EXPECT_EQ(full.host, "example.com");
  EXPECT_FALSE(full.port);  // the scheme's default
  EXPECT_EQ(full.path, "/a%20b");
  EXPECT_EQ(full.query, "q=1");
  EXPECT_EQ(full.fragment, "frag");
  EXPECT_EQ(parse_url("http://[::1]:8080").host, "[::1]");
  EXPECT_EQ(parse_url("http://[::1]:8080").path, "/");
  for (const char* bad : {"", "localhost:1420", "http:/x", "//host/", "1http://x/", "http://", "http://:80/",
                          "http://host:99999/", "http://host:8a/", "http://ho st/", "http://host/\x7f",
                          "http://bad\\host/", "http://h\xc3\xa9.com/"}) {
    EXPECT_FALSE(try_parse_url(bad)) << bad;
  }
  EXPECT_THROW(parse_url("::"), UrlError);
}

TEST(GlobMatching, LabelsAndPaths) {
  using Mode = GlobPattern::Mode;
  const struct {
    std::string_view pattern;
    Mode mode;
    std::string_view text;
    bool matches;
  } cases[] = {
      {"main", Mode::Text, "main", true},
      {"main", Mode::Text, "Main", false},
      {"main", Mode::Text, "main2", false},
      {"workspace-*", Mode::Text, "workspace-", true},
      {"workspace-*", Mode::Text, "workspace-1f2e/x", true},
      {"workspace-*", Mode::Text, "browser-workspace-1", false},
      {"a?c", Mode::Text, "abc", true},
      {"a?c", Mode::Text, "ac", false},
      {"/c/codex-attachments/**", Mode::Path, "/c/codex-attachments/a", true},
      {"/c/codex-attachments/**", Mode::Path, "/c/codex-attachments/a/b/c.png", true},
      {"/c/codex-attachments/**", Mode::Path, "/c/codex-attachments/", false},
      {"/c/codex-attachments/**", Mode::Path, "/c/codex-attachments", false},
      {"/c/codex-attachments/**", Mode::Path, "/c/codex-attachments-x/a", false},
      {"/c/*.png", Mode::Path, "/c/a.png", true},
      {"/c/*.png", Mode::Path, "/c/d/a.png", false},
      {"/c/**/x", Mode::Path, "/c/x", true},
      {"/c/**/x", Mode::Path, "/c/a/b/x", true},
      {"/c/**/x", Mode::Path, "/c/a/bx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobPattern::compile(c.pattern, c.mode).matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
  // A folder named by a variable is taken literally, glob characters included.
  const GlobPattern cache = GlobPattern::with_literal_prefix("/home/u/[x]*", "/codex-attachments/**", Mode::Path);
  EXPECT_TRUE(cache.matches("/home/u/[x]*/codex-attachments/a"));
  EXPECT_FALSE(cache.matches("/home/u/x1/codex-attachments/a"));
  for (const char* bad : {"***", "a/**b", "a**/b"}) {
    EXPECT_THROW(GlobPattern::compile(bad, Mode::Path), GlobError) << bad;
  }
  EXPECT_THROW(GlobPattern::compile("workspace-***"), GlobError);
}

}  // namespace
}  // namespace qv::context
