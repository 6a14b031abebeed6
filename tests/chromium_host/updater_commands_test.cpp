// The updater group as a page calls it, against a release feed served over
// HTTPS on loopback.
#include <gtest/gtest.h>

#include "context/updater.h"
#include "host_fixture.h"
#include "support/update_feed.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using UpdaterUnconfigured = test::HostWithoutUpdateFeed;

TEST_F(UpdaterUnconfigured, CheckSaysSoAndInstallIsUnavailable) {
  EXPECT_EQ(invoke("main", "plugin:updater|check", Json::object()),
            (Json{{"error",
                   "Este build não tem servidor de atualizações configurado (endereço do feed e chave pública vazios)."}}));
  EXPECT_EQ(invoke("main", "plugin:updater|download", {{"rid", 999}}),
            (Json{{"error", "invalid args `rid` for command `download`: no update with this resource id"}}));
  for (const char* key : {"plugin:updater|install", "plugin:updater|download_and_install"}) {
    EXPECT_EQ(invoke("main", key, {{"rid", 1}}), (Json{{"error", fmt::format("Command {} not available on Linux", key)}}));
  }
}

class UpdaterWithFeed : public test::HeadlessHost {
 protected:
  void SetUp() override {
    QV_REQUIRE_UPDATE_FEED();
    feed_ = std::make_unique<test::UpdateFeed>(QV_FAKE_UPDATE_FEED, keys_.path());
    key_ = feed_->make_key("release");
    feed_->make_key("other");
    HeadlessHost::SetUp();
  }
  context::ApplicationContext make_context() override {
    auto built = HeadlessHost::make_context();
    built.configuration.plugins["updater"] = context::updater_plugin_settings(feed_->url("latest.json"), key_);
    return built;
  }
  void adjust(ChromiumHostOptions& options) override { options.update_ca_file = test::UpdateFeed::ca_file(); }

  // Checks, then downloads what was found, collecting the download's events.
  Json check_and_download() {
    return evaluate("main", R"((async () => {
      const bridge = window.__QUORVALENT__;
      const events = [];
      bridge.listen("updater://download", (event) => events.push(event));
      const settle = (promise) => promise.then((ok) => ({ ok }), (error) => ({ error }));
      const check = await settle(bridge.invoke("plugin:updater|check", {}));
      if (!check.ok) return { check };
      const download = await settle(bridge.invoke("plugin:updater|download", { rid: check.ok.rid }));
      // Events are delivered before the answer; one more turn lets them in.
      await new Promise((resolve) => setTimeout(resolve, 0));
      const closed = await settle(bridge.invoke("plugin:resources|close", { rid: check.ok.rid }));
      const again = await settle(bridge.invoke("plugin:updater|download", { rid: check.ok.rid }));
      return { check, download, events, closed, again };
    })())");
  }

  std::vector<fs::path> kept() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_ / "cache" / "updates", ec)) files.push_back(entry.path());
    return files;
  }

  test::TempDir keys_;
  std::unique_ptr<test::UpdateFeed> feed_;
  std::string key_;
};

TEST_F(UpdaterWithFeed, FindsDownloadsAndKeepsAVerifiedPackage) {
  const std::string package(200 * 1024, 'u');
  feed_->offer("1.1.0", "quorvalent.tar.gz", feed_->publish("quorvalent.tar.gz", package, "release"));
  const Json result = check_and_download();
  const Json& check = result["check"]["ok"];
  ASSERT_TRUE(check.is_object()) << result.dump();
  EXPECT_EQ(check["currentVersion"], "1.0.25");
  EXPECT_EQ(check["version"], "1.1.0");
  EXPECT_EQ(check["body"], "Correções");
  EXPECT_EQ(check["rawJson"]["version"], "1.1.0");
  EXPECT_EQ(result["download"], (Json{{"ok", nullptr}})) << result.dump();

  const Json& events = result["events"];
  ASSERT_GE(events.size(), 3u) << result.dump();
  EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
  std::uint64_t received = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, package.size());
  ASSERT_EQ(kept(), std::vector<fs::path>{dir_ / "cache" / "updates" / "quorvalent.tar.gz"});
  EXPECT_EQ(test::read_file(kept().front()), package);

  // A closed release can no longer be downloaded.
  EXPECT_EQ(result["closed"], (Json{{"ok", nullptr}}));
  EXPECT_TRUE(result["again"].contains("error")) << result.dump();

  // The running version is not an update.
  feed_->offer("1.0.25", "quorvalent.tar.gz", feed_->publish("quorvalent.tar.gz", package, "release"));
  EXPECT_EQ(invoke("main", "plugin:updater|check", Json::object()), (Json{{"ok", nullptr}}));
}

TEST_F(UpdaterWithFeed, PackageOfAnotherKeyIsRefusedAndNotKept) {
  feed_->offer("2.0.0", "quorvalent.tar.gz", feed_->publish("quorvalent.tar.gz", "pacote", "other"));
  const Json result = check_and_download();
  EXPECT_EQ(result["download"], (Json{{"error", "O pacote de atualização foi assinado com outra chave."}}))
      << result.dump();
  EXPECT_TRUE(kept().empty());
}

}  // namespace
}  // namespace qv
