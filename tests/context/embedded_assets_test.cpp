#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>

#include "context/embedded_assets.h"
#include "test_tables.h"

namespace qv::context {
namespace {

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(EmbeddedAssets, LookupIsAnExactMatchOnTheBytes) {
  const AssetProvider assets(fixture_asset_table());
  const std::string index = test::read_file(std::filesystem::path(QV_CONTEXT_FIXTURE_DIR) / "index.html");
  const struct {
    std::string_view path;
    bool found;
  } cases[] = {
      {"/index.html", true},  {"index.html", false},     {"/INDEX.HTML", false},   {"/index.html/", false},
      {"/index", false},      {"/", false},              {"", false},              {"/assets/alpha.js", true},
      {"/assets/Alpha.js", false}, {"/assets/my file.txt", true}, {"/assets/my%20file.txt", false},
      {"/docs/index.html", true},  {"/docs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(assets.get(c.path).has_value(), c.found) << c.path;
  // Pages are stored with the style nonce placeholder, otherwise unchanged.
  const auto page = assets.get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(*page, index);
  EXPECT_NE(page->find(R"(<style nonce="__QV_STYLE_NONCE__">)"), std::string::npos);
  EXPECT_NE(page->find(R"(<style media="print" nonce="__QV_STYLE_NONCE__">)"), std::string::npos);
  EXPECT_EQ(assets.get("/assets/logo.png"),
            test::read_file(std::filesystem::path(QV_CONTEXT_FIXTURE_DIR) / "assets/logo.png"));
}

TEST(EmbeddedAssets, IterateYieldsEveryStoredStreamOnce) {
  const AssetProvider assets(fixture_asset_table());
  const auto files = files_below(QV_CONTEXT_FIXTURE_DIR);
  const auto entries = assets.iterate();
  ASSERT_EQ(entries.size(), files.size());
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    EXPECT_TRUE(seen.insert(std::string(entry.key)).second) << entry.key;
    ASSERT_TRUE(files.contains(std::string(entry.key))) << entry.key;
    // The stored bytes are the compressed stream, which decodes to the file.
    const auto decoded = decode_brotli_stream(entry.value);
    ASSERT_TRUE(decoded) << entry.key;
    EXPECT_EQ(*decoded, *assets.get(entry.key));
    if (!entry.key.ends_with(".html")) {
      EXPECT_EQ(*decoded, files.at(std::string(entry.key))) << entry.key;
      if (files.at(std::string(entry.key)).size() > 64) {
        EXPECT_NE(entry.value, files.at(std::string(entry.key)));
      }
    }
    // Every stream declares a window of 2^22 bytes.
    ASSERT_FALSE(entry.value.empty());
    EXPECT_EQ(static_cast<unsigned char>(entry.value[0]) & 0x0F, 0x0B) << entry.key;
  }
}

TEST(EmbeddedAssets, CommonHashesCoverEveryScriptSortedUpperCased) {
  const AssetProvider assets(fixture_asset_table());
  std::vector<std::pair<std::string, std::string>> scripts;
  for (const auto& entry : assets.iterate()) {
    if (entry.key.ends_with(".js")) scripts.emplace_back(std::string(entry.key), sha256_source(*assets.get(entry.key)));
  }
  std::stable_sort(scripts.begin(), scripts.end(),
                   [](const auto& a, const auto& b) { return upper(a.first) < upper(b.first); });
  // "/assets/alpha.js" sorts before "/assets/Zeta.js" only when upper-cased.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0].first, "/assets/alpha.js");

  const auto common = assets.table().common_hashes;
  ASSERT_EQ(common.size(), scripts.size());
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    EXPECT_EQ(common[i].kind, PolicyHashKind::Script);
    EXPECT_EQ(common[i].source, scripts[i].second);
    EXPECT_EQ(common[i].source.size(), 53u);
  }
}

TEST(EmbeddedAssets, PolicyHashesAreTheCommonListThenThePagesOwn) {
  const AssetProvider assets(fixture_asset_table());
  const auto common = assets.table().common_hashes;
  const std::string inline_hash = sha256_source("window.inline = 1;");
  const struct {
    std::string_view path;
    std::vector<std::string> own;
  } cases[] = {
      {"/index.html", {inline_hash}},    // its inline script
      {"/loading.html", {}},             // a page without inline script
      {"/assets/alpha.js", {}},          // not a page
      {"index.html", {}},                // not the exact key
      {"/missing.html", {}},
  };
  for (const auto& c : cases) {
    const auto hashes = assets.policy_hashes(c.path);
    ASSERT_EQ(hashes.size(), common.size() + c.own.size()) << c.path;
    for (std::size_t i = 0; i < common.size(); ++i) EXPECT_EQ(hashes[i].source, common[i].source);
    for (std::size_t i = 0; i < c.own.size(); ++i) {
      EXPECT_EQ(hashes[common.size() + i].source, c.own[i]);
      EXPECT_EQ(hashes[common.size() + i].kind, PolicyHashKind::Script);
    }
  }
}

TEST(EmbeddedAssets, LargeTableFindsEveryKeyAndNothingElse) {
  const AssetProvider assets(many_asset_table());
  const auto files = files_below(QV_CONTEXT_MANY_DIR);
  ASSERT_EQ(files.size(), 300u);
  ASSERT_EQ(assets.iterate().size(), 300u);
  for (const auto& [path, bytes] : files) {
    ASSERT_EQ(assets.get(path), bytes) << path;
    EXPECT_FALSE(assets.get(path + "x")) << path;
    EXPECT_FALSE(assets.get(upper(path))) << path;
    EXPECT_FALSE(assets.get(path.substr(1))) << path;
  }
  // Scripts only: no page, so no page hash entry.
  EXPECT_EQ(assets.table().page_hashes.size(), 0u);
  EXPECT_EQ(assets.table().common_hashes.size(), 75u);
}

TEST(EmbeddedAssets, AStreamCutShortOrWithTrailingBytesDecodesToNothing) {
  const AssetProvider assets(fixture_asset_table());
  for (const auto& entry : assets.iterate()) {
    const std::string_view stream = entry.value;
    EXPECT_FALSE(decode_brotli_stream(stream.substr(0, stream.size() - 1))) << entry.key;
    EXPECT_FALSE(decode_brotli_stream(std::string(stream) + "x")) << entry.key;
  }
  EXPECT_FALSE(decode_brotli_stream(""));
  EXPECT_FALSE(decode_brotli_stream("not brotli at all"));
}

TEST(EmbeddedAssets, ConcurrentReadersEachGetTheWholeFile) {
  const AssetProvider assets(many_asset_table());
  const auto files = files_below(QV_CONTEXT_MANY_DIR);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (const auto& [path, bytes] : files) {
        if (assets.get(path) != bytes) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(EmbeddedAssets, TheApplicationTableHoldsTheUiFolder) {
  const AssetProvider assets(embedded_asset_table());
  const auto files = files_below(QV_UI_DIR);
  ASSERT_EQ(assets.iterate().size(), files.size());
  std::size_t scripts = 0;
  for (const auto& [path, bytes] : files) {
    const auto served = assets.get(path);
    ASSERT_TRUE(served) << path;
    if (!path.ends_with(".html")) {
      EXPECT_EQ(*served, bytes) << path;
    }
    if (path.ends_with(".js")) ++scripts;
  }
  EXPECT_EQ(assets.table().common_hashes.size(), scripts);
  const auto page = assets.get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find(R"(<html lang="pt-BR">)"), std::string::npos);
  EXPECT_NE(page->find("<title>Quorvalent</title>"), std::string::npos);
  EXPECT_NE(page->find(R"(src="/assets/app.js")"), std::string::npos);
  ASSERT_TRUE(assets.table().page_hashes.find("/index.html"));
  EXPECT_TRUE(assets.table().page_hashes.find("/index.html")->empty());
}

}  // namespace
}  // namespace qv::context
