// The runtime panel's three commands through the application.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "codex/codex_manager.h"
#include "runtime_support.h"
#include "state/app_state.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

class CodexRuntimeCommands : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    QV_REQUIRE_SERVICE("QV_TEST_TLS_CERT_FILE");
    registry_ = FakeRegistry::start(dir_.path());
    ASSERT_NE(registry_, nullptr);
    CodexManager::Locations locations;
    locations.shipped = fs::path(QV_CODEX_FAKE_SERVER);
    locations.shipped_version = "0.159.2";
    codex().set_locations(locations);
    codex().set_registry(registry_->endpoint());
  }
  void TearDown() override {
    ::unsetenv("FAKE_CODEX_SCENARIO");
    AppFixture::TearDown();
  }
  CodexManager& codex() { return *app_->state->get<CodexManager>(); }
  std::unique_ptr<FakeRegistry> registry_;
};

TEST_F(CodexRuntimeCommands, ReportInstallAndRestore) {
  const std::string archive = build_package(complete_package("0.160.0"));
  registry_->route("/@openai/codex/latest",
                   {{"body", json::write_compact(Json{{"name", "@openai/codex"},
                                                      {"version", "0.160.0"},
                                                      {"dist", {{"tarball", "x"}, {"integrity", "y"}}}})}});
  registry_->route("/@openai/codex/0.160.0-linux-x64",
                   {{"body", json::write_compact(
                                 Json{{"name", "@openai/codex"},
                                      {"version", "0.160.0-linux-x64"},
                                      {"dist",
                                       {{"tarball", registry_->base() + "/@openai/codex/-/codex-0.160.0-linux-x64.tgz"},
                                        {"integrity", integrity_of(archive)}}}})}});
  registry_->serve_bytes("/@openai/codex/-/codex-0.160.0-linux-x64.tgz", archive);
  ::setenv("FAKE_CODEX_SCENARIO",
           R"({"methods":{"initialize":{"result":{"userAgent":"codex/0.160.0"}},"model/list":{"result":{"data":[]}}}})",
           1);

  Json status = ok("codex_runtime_update_status", Json{{"check", false}});
  EXPECT_EQ(status["latestVersion"], nullptr);
  EXPECT_TRUE(registry_->requested().empty());
  status = ok("codex_runtime_update_status", Json{{"check", true}});
  EXPECT_EQ(status["latestVersion"], "0.160.0");
  EXPECT_EQ(status["updateAvailable"], true);

  // Malformed arguments never reach the body.
  const std::size_t asked = registry_->requested().size();
  EXPECT_FALSE(error("codex_runtime_update_status", Json{{"check", "yes"}}).is_null());
  EXPECT_FALSE(error("codex_runtime_update_status", Json::object()).is_null());
  EXPECT_FALSE(error("codex_runtime_install_update", Json::object()).is_null());
  EXPECT_EQ(registry_->requested().size(), asked);

  status = ok("codex_runtime_install_update", Json{{"version", "0.160.0"}});
  EXPECT_EQ(status["installedVersion"], "0.160.0");
  EXPECT_EQ(status["updateAvailable"], false);
  const fs::path updates = codex().runtime_dir() / "native-updates";
  EXPECT_EQ(read_file(updates / "active.json"), "\"0.160.0\"");

  const Json refused = error("codex_runtime_install_update", Json{{"version", "0.160.0"}});
  EXPECT_EQ(refused["kind"], "validation");
  EXPECT_EQ(refused["message"], "Selecione uma versão mais recente do Codex.");

  status = ok("codex_runtime_restore", Json::object());
  EXPECT_EQ(status["installedVersion"], "0.159.2");
  EXPECT_EQ(read_file(updates / "active.json"), "null");
  EXPECT_TRUE(fs::is_directory(updates / "0.160.0"));
}

}  // namespace
}  // namespace qv::test
