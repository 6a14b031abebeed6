#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "context/asset_serving.h"
#include "context/configuration.h"
#include "logging/log.h"
#include "test_tables.h"

namespace qv::context {
namespace {

// Directive name -> its sources, in header order; fails on a repeated name.
std::map<std::string, std::vector<std::string>> parse_policy(const std::string& policy) {
  std::map<std::string, std::vector<std::string>> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find("; ", start);
    if (end == std::string::npos) end = policy.size();
    std::istringstream words(policy.substr(start, end - start));
    std::string name;
    words >> name;
    std::vector<std::string> sources;
    for (std::string word; words >> word;) sources.push_back(word);
    EXPECT_TRUE(directives.emplace(name, sources).second) << "repeated directive " << name;
    start = end + 2;
  }
  return directives;
}

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream words{std::string(text)};
  for (std::string word; words >> word;) out.push_back(word);
  return out;
}

NonceSource counting_nonces(std::uint64_t start = 1000) {
  return [n = start]() mutable { return n++; };
}

class AppAssetTest : public ::testing::Test {
 protected:
  AssetProvider fixture_{fixture_asset_table()};
  SecurityConfig security_ = security_config();

  HttpResponse serve(std::string_view path) { return serve_app_asset(fixture_, security_, path, counting_nonces()); }
  std::string stored(std::string_view path) { return *fixture_.get(path); }
  // The page as served with counting_nonces(): placeholders numbered in order.
  static std::string with_nonces(std::string page) {
    std::uint64_t n = 1000;
    for (std::size_t at; (at = page.find(kStyleNoncePlaceholder)) != std::string::npos;) {
      page.replace(at, kStyleNoncePlaceholder.size(), std::to_string(n++));
    }
    return page;
  }
};

TEST_F(AppAssetTest, RequestsFallBackThroughTheFourCandidates) {
  const struct {
    std::string_view request;
    std::string_view served;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/assets/style.css", "/assets/style.css"},
      {"/assets/style.css/", "/assets/style.css"},  // one trailing "/" dropped; not a page
      {"/assets/my%20file.txt", "/assets/my file.txt"},
      {"/assets\\alpha.js", "/assets/alpha.js"},
      {"//assets/./alpha.js", "/assets/alpha.js"},
      {"/INDEX.HTML", "/index.html"},  // no such key: the application page
      {"/workspace/route", "/index.html"},
      {"/assets/../about.html", "/index.html"},  // ".." names no key
      {"/assets/missing.js", "/index.html"},
  };
  for (const auto& c : cases) {
    const HttpResponse response = serve(c.request);
    EXPECT_EQ(response.status, 200) << c.request;
    const std::string expected = stored(c.served);
    if (c.served.ends_with(".html")) {
      EXPECT_EQ(response.body, with_nonces(expected)) << c.request;
      EXPECT_TRUE(response.header("Content-Security-Policy")) << c.request;
      EXPECT_EQ(*response.header("content-type"), "text/html");
    } else {
      EXPECT_EQ(response.body, expected) << c.request;
      EXPECT_FALSE(response.header("Content-Security-Policy")) << c.request;
    }
  }
}

TEST_F(AppAssetTest, AssetPathsAreFormedFromTheRequestPath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/index.html"},         {"/", "/index.html"},           {"/a/b/", "/a/b"},
      {"/a%2Fb", "/a/b"},          {"/a%5Cb", "/a/b"},             {"a//b", "/a/b"},
      {"/%41", "/A"},              {"/%zz", "/%zz"},               {"/a/../b", "/a/../b"},
      {"/%ff", "/\xEF\xBF\xBD"},  // invalid UTF-8 becomes the replacement character
  };
  for (const auto& [request, path] : cases) EXPECT_EQ(asset_path_for(request), path) << request;
}

TEST_F(AppAssetTest, WithoutIndexPageAMissingAssetIsNotFound) {
  const AssetProvider many(many_asset_table());
  log::Capture capture;
  const HttpResponse response = serve_app_asset(many, security_, "/nothing/here", counting_nonces());
  EXPECT_EQ(response.status, 404);
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(capture.with_message("asset not found: nothing/here").size(), 1u);
  // A file of that table is still served.
  EXPECT_EQ(serve_app_asset(many, security_, "/assets/d0/file-0.js", counting_nonces()).status, 200);
}

TEST_F(AppAssetTest, PagesCarryTheConfiguredDirectivesPlusScriptSourcesThatMatchTheirScripts) {
  std::vector<std::string> script_hashes;
  for (const auto& entry : fixture_.iterate()) {
    if (entry.key.ends_with(".js")) script_hashes.push_back(sha256_source(*fixture_.get(entry.key)));
  }
  const std::string inline_hash = sha256_source("window.inline = 1;");

  for (const std::string_view page : {"/index.html", "/loading.html"}) {
    const HttpResponse response = serve(page);
    const auto directives = parse_policy(*response.header("Content-Security-Policy"));
    ASSERT_EQ(directives.size(), 11u) << page;
    for (const auto& [name, sources] : *security_.csp) {
      if (name == "style-src") continue;
      EXPECT_EQ(directives.at(name), split(sources)) << name;
    }
    const auto& script_src = directives.at("script-src");
    ASSERT_FALSE(script_src.empty());
    EXPECT_EQ(script_src[0], "'self'");
    const std::set<std::string> sources(script_src.begin() + 1, script_src.end());
    std::set<std::string> expected(script_hashes.begin(), script_hashes.end());
    if (page == "/index.html") expected.insert(inline_hash);
    EXPECT_EQ(sources, expected) << page;
  }
}

TEST_F(AppAssetTest, EachStylePlaceholderGetsItsOwnFreshNonceEveryTime) {
  std::set<std::string> nonces_seen;
  for (int round = 0; round < 2; ++round) {
    const HttpResponse response = serve_app_asset(fixture_, security_, "/index.html", os_random_u64);
    EXPECT_EQ(response.body.find(kStyleNoncePlaceholder), std::string::npos);
    const auto style = parse_policy(*response.header("Content-Security-Policy")).at("style-src");
    ASSERT_EQ(style.size(), 4u);
    EXPECT_EQ(style[0], "'self'");  // not added a second time
    EXPECT_EQ(style[1], "'unsafe-inline'");
    // The page's two style elements carry the header's two nonces, in order.
    std::vector<std::string> in_page;
    for (std::size_t at = 0; (at = response.body.find("<style", at)) != std::string::npos; ++at) {
      const std::size_t value = response.body.find(" nonce=\"", at) + 8;
      in_page.push_back(response.body.substr(value, response.body.find('"', value) - value));
    }
    ASSERT_EQ(in_page.size(), 2u);
    EXPECT_EQ(style[2], "'nonce-" + in_page[0] + "'");
    EXPECT_EQ(style[3], "'nonce-" + in_page[1] + "'");
    EXPECT_NE(in_page[0], in_page[1]);
    EXPECT_TRUE(nonces_seen.insert(in_page[0]).second);
    EXPECT_TRUE(nonces_seen.insert(in_page[1]).second);
  }
}

TEST(PagePolicy, DirectivesChangeOnlyWhereThePageHasNoncesOrHashes) {
  const PolicyHash script{PolicyHashKind::Script, "'sha256-s'"};
  const PolicyHash style{PolicyHashKind::Style, "'sha256-t'"};
  const CspDirectives with_script = {{"default-src", "'self'"}, {"script-src", "'self'  'wasm-unsafe-eval'"}};
  const CspDirectives without_style = {{"default-src", "'self'"}};
  const struct {
    std::string_view name;
    std::string page;
    CspDirectives configured;
    std::vector<PolicyHash> hashes;
    std::map<std::string, std::vector<std::string>> expected;
  } cases[] = {
      {"nothing to add: script-src stays absent",
       "<p>x</p>",
       without_style,
       {},
       {{"default-src", {"'self'"}}}},
      {"nothing to add: configured directive unchanged",
       "<p>x</p>",
       with_script,
       {},
       {{"default-src", {"'self'"}}, {"script-src", {"'self'", "'wasm-unsafe-eval'"}}}},
      {"hashes after 'self', which is not repeated",
       "<p>x</p>",
       with_script,
       {script},
       {{"default-src", {"'self'"}}, {"script-src", {"'self'", "'wasm-unsafe-eval'", "'sha256-s'"}}}},
      {"a missing directive is created",
       "<style nonce=\"__QV_STYLE_NONCE__\">",
       without_style,
       {style},
       {{"default-src", {"'self'"}}, {"style-src", {"'self'", "'nonce-7'", "'sha256-t'"}}}},
      {"script nonces, then style nonces, in page order",
       "__QV_STYLE_NONCE__ __QV_SCRIPT_NONCE__ __QV_SCRIPT_NONCE__",
       without_style,
       {},
       {{"default-src", {"'self'"}},
        {"script-src", {"'self'", "'nonce-7'", "'nonce-8'"}},
        {"style-src", {"'self'", "'nonce-9'"}}}},
  };
  for (const auto& c : cases) {
    const CompletedPage page = complete_page(c.page, c.configured, c.hashes, counting_nonces(7));
    EXPECT_EQ(parse_policy(page.policy), c.expected) << c.name;
    EXPECT_EQ(page.text.find("_NONCE__"), std::string::npos) << c.name;
  }
  const CompletedPage last = complete_page("a __QV_STYLE_NONCE__ b __QV_SCRIPT_NONCE__", {}, {}, counting_nonces(7));
  EXPECT_EQ(last.text, "a 8 b 7");
}

TEST(PagePolicy, InvalidUtf8PagesAreServedWithReplacementCharacters) {
  const CompletedPage page = complete_page("a\xff" "b", {}, {}, counting_nonces());
  EXPECT_EQ(page.text, "a\xEF\xBF\xBD" "b");
}

TEST(PagePolicy, ConfiguredConnectSourcesAreOnlyTheCommandChannel) {
  const auto directives = parse_policy(policy_text(*security_config().csp));
  EXPECT_EQ(directives.at("connect-src"), (std::vector<std::string>{"ipc:", "http://ipc.localhost"}));
  EXPECT_FALSE(directives.contains("script-src"));
  EXPECT_EQ(directives.size(), 10u);
}

// ---------------------------------------------------------------------------

std::string asset_url(const std::filesystem::path& path) {
  std::string encoded;
  for (const unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return "asset://localhost/" + encoded;
}

class AssetProtocolTest : public ::testing::Test {
 protected:
  AssetProtocolTest() {
    std::filesystem::create_directories(attachments_ / "conv");
    test::write_file(attachments_ / "conv/image.txt", "0123456789");
    test::write_file(dir_ / "secret.txt", "segredo");
    std::filesystem::create_symlink(dir_ / "secret.txt", attachments_ / "conv/escape.txt");
    std::filesystem::create_symlink(dir_.path(), attachments_ / "up");
    std::filesystem::create_symlink(attachments_ / "conv/image.txt", cache_ / "outside-link.txt");
    std::filesystem::create_symlink(attachments_ / "conv/image.txt", attachments_ / "inside-link.txt");
  }

  HttpResponse serve(std::string_view url, std::optional<std::string_view> range = std::nullopt) {
    return serve_asset_protocol(scope_, url, range);
  }

  test::TempDir dir_;
  std::filesystem::path cache_ = dir_ / "cache";
  std::filesystem::path attachments_ = cache_ / "codex-attachments";
  AssetScope scope_ = AssetScope::resolve(security_config().asset_protocol.scope, cache_);
};

TEST_F(AssetProtocolTest, OnlyFilesBelowTheAttachmentsFolderAreServed) {
  const std::string a = attachments_.string();
  const struct {
    std::string url;
    int status;
  } cases[] = {
      {asset_url(attachments_ / "conv/image.txt"), 200},
      {"http://asset.localhost/" + asset_url(attachments_ / "conv/image.txt").substr(18), 200},
      {"asset://localhost/" + a.substr(1) + "/conv/image.txt", 403},  // a relative path
      {"asset://localhost//" + a.substr(1) + "/conv/image.txt", 200},
      {asset_url(attachments_ / "inside-link.txt"), 200},
      {asset_url(attachments_ / "conv/missing.txt"), 404},
      {asset_url(attachments_ / "conv"), 404},                  // a folder is no file
      {asset_url(attachments_), 403},                           // the folder itself
      {asset_url(dir_ / "secret.txt"), 403},
      {asset_url(cache_ / "outside-link.txt"), 200},             // a link that leads in
      {asset_url(attachments_ / "../../secret.txt"), 403},
      {asset_url(attachments_ / "conv/../../../secret.txt"), 403},
      {asset_url(attachments_ / "conv/escape.txt"), 403},       // a link that leads out
      {asset_url(attachments_ / "up/secret.txt"), 403},         // a folder link that leads out
      {asset_url(attachments_ / "up/missing.txt"), 403},
      {asset_url(cache_ / "codex-attachments-other/x.txt"), 403},
      {"asset://localhost/" + std::string("%2F%2E%2E%2Fetc%2Fpasswd"), 403},
      {"asset://localhost/%00", 403},
      {"asset://other/" + asset_url(attachments_ / "conv/image.txt").substr(18), 403},
      {"https://asset.localhost/" + asset_url(attachments_ / "conv/image.txt").substr(18), 403},
      {"not a url", 403},
  };
  for (const auto& c : cases) {
    const HttpResponse response = serve(c.url);
    EXPECT_EQ(response.status, c.status) << c.url;
    if (c.status == 200) {
      EXPECT_EQ(response.body, "0123456789") << c.url;
      EXPECT_EQ(*response.header("Content-Type"), "text/plain");
    } else {
      EXPECT_TRUE(response.body.empty()) << c.url;
    }
  }
}

TEST_F(AssetProtocolTest, RefusalsAndMissingFilesAreLogged) {
  log::Capture capture;
  serve(asset_url(dir_ / "secret.txt"));
  serve(asset_url(attachments_ / "conv/missing.txt"));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message, "asset protocol not configured to allow the path: " + (dir_ / "secret.txt").string());
  EXPECT_EQ(records[1].message, "File does not exist at path: " + (attachments_ / "conv/missing.txt").string());
}

TEST_F(AssetProtocolTest, AnUnreadableFileIsForbidden) {
  // Root reads everything: the request is made by an unprivileged child.
  for (const auto& p : {dir_.path(), cache_, attachments_, attachments_ / "conv"}) {
    std::filesystem::permissions(p, std::filesystem::perms(0755));
  }
  test::write_file(attachments_ / "conv/locked.txt", "x");
  std::filesystem::permissions(attachments_ / "conv/locked.txt", std::filesystem::perms::none);
  const std::string url = asset_url(attachments_ / "conv/locked.txt");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(1);
    _exit(serve(url).status == 403 && serve(asset_url(attachments_ / "conv/image.txt")).status == 200 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(AssetProtocolTest, ByteRangesAreAnsweredAsAsked) {
  const std::string url = asset_url(attachments_ / "conv/image.txt");
  const struct {
    std::string_view range;
    int status;
    std::string_view body;
    std::string_view content_range;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-20", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=3-1", 200, "0123456789", ""},  // malformed: the whole file
      {"items=0-1", 200, "0123456789", ""},
      {"bytes=a-b", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    const HttpResponse response = serve(url, c.range);
    EXPECT_EQ(response.status, c.status) << c.range;
    EXPECT_EQ(response.body, c.body) << c.range;
    const std::string* content_range = response.header("Content-Range");
    EXPECT_EQ(content_range ? *content_range : "", c.content_range) << c.range;
  }

  const HttpResponse multi = serve(url, "bytes=0-1, 8-9");
  EXPECT_EQ(multi.status, 206);
  const std::string type = *multi.header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi.body, "--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/10\r\n\r\n01\r\n" +
                            "--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 8-9/10\r\n\r\n89\r\n" +
                            "--" + boundary + "--\r\n");
}

}  // namespace
}  // namespace qv::context

namespace qv::context {
namespace {

TEST(ApplicationPage, IsServedWithTheConfiguredPolicyAndItsScriptHashes) {
  const AssetProvider assets(embedded_asset_table());
  const SecurityConfig security = security_config();
  std::vector<std::string> script_src{"'self'"};
  for (const PolicyHash& hash : assets.table().common_hashes) script_src.emplace_back(hash.source);
  ASSERT_EQ(script_src.size(), 2u);
  EXPECT_EQ(script_src[1], sha256_source(test::read_file(std::filesystem::path(QV_UI_DIR) / "assets/app.js")));
  const std::map<std::string, std::vector<std::string>> expected = {
      {"base-uri", {"'none'"}},
      {"connect-src", {"ipc:", "http://ipc.localhost"}},
      {"default-src", {"'self'", "customprotocol:", "asset:"}},
      {"font-src", {"'self'", "data:"}},
      {"form-action", {"'none'"}},
      {"frame-src", {"blob:"}},
      {"img-src", {"'self'", "asset:", "http://asset.localhost", "blob:", "data:"}},
      {"object-src", {"'none'"}},
      {"script-src", script_src},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"worker-src", {"'self'", "blob:"}},
  };
  for (const std::string_view request : {"", "/", "/index.html", "/some/route"}) {
    const HttpResponse response = serve_app_asset(assets, security, request);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(parse_policy(*response.header("Content-Security-Policy")), expected) << request;
    EXPECT_EQ(response.body, *assets.get("/index.html"));
  }
  const HttpResponse script = serve_app_asset(assets, security, "/assets/app.js");
  EXPECT_EQ(*script.header("Content-Type"), "text/javascript");
  EXPECT_FALSE(script.header("Content-Security-Policy"));
}

}  // namespace
}  // namespace qv::context
