// The language servers a user installs, started from the pinned npm folder
// (and Debian's gopls): each becomes ready, diagnoses a broken document and
// clears the diagnostics once the document is fixed.
#include <gtest/gtest.h>

#include "lsp_fixture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

struct RealServerCase {
  const char* definition;
  const char* language;
  const char* file;
  const char* broken;
  const char* fixed;
};

const RealServerCase kRealServers[] = {
    {"typescript", "typescript", "main.ts", "const x: number = 'text';\n", "const x: number = 1;\n"},
    {"python", "python", "main.py", "x: int = 'text'\n", "x: int = 1\n"},
    {"php", "php", "index.php", "<?php\n$a = ;\n", "<?php\n$a = 1;\n"},
    {"json", "json", "data.json", "{\"a\": 1,, }\n", "{\"a\": 1}\n"},
    {"yaml", "yaml", "conf.yaml", "a: [1, 2\nb: 3\n", "a: [1, 2]\nb: 3\n"},
};

class RealLanguageServers : public test::LspFixture, public ::testing::WithParamInterface<RealServerCase> {
 protected:
  void SetUp() override {
    test::LspFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // A fatal failure or a skip here keeps the test's body from running
    // without its servers.
    if (!test::service_env("QV_TEST_LSP_NPM_BIN")) {
      if (test::running_in_ci()) FAIL() << "the npm language servers are missing (QV_TEST_LSP_NPM_BIN)";
      GTEST_SKIP() << "the npm language servers are missing (scripts/install-deps, scripts/test-services)";
    }
    // Real servers take their time on a busy machine.
    override_wait("lsp.ready", 60s);
  }
};

TEST_P(RealLanguageServers, DiagnoseABrokenDocumentAndClearTheFixedOne) {
  const RealServerCase& c = GetParam();
  const auto path = workspace(c.definition);
  const Json probe = ok("lsp_probe", Json{{"descriptor", local(path)}, {"definitionId", c.definition}});
  EXPECT_EQ(probe["available"], true) << probe.dump();
  const Json server = ok("lsp_start", Json{{"descriptor", local(path)}, {"definitionId", c.definition}});
  ASSERT_EQ(server["status"], "ready") << server.dump();
  const std::string file = (path / c.file).string();
  ok("lsp_document_open", document_args(local(path), file, c.language, c.broken));
  Json diagnostics;
  EXPECT_TRUE(eventually(
      [&] {
        diagnostics = snapshot(local(path))["diagnostics"];
        return !diagnostics.empty();
      },
      90s))
      << c.definition;
  if (!diagnostics.empty()) {
    EXPECT_EQ(diagnostics[0]["path"], file);
  }
  ok("lsp_document_change", document_args(local(path), file, c.language, c.fixed));
  EXPECT_TRUE(eventually([&] { return snapshot(local(path))["diagnostics"].empty(); }, 90s)) << c.definition;
  EXPECT_TRUE(ok("lsp_stop", Json{{"serverId", server["serverId"]}}).get<bool>());
  EXPECT_TRUE(eventually([&] { return processes() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Pinned, RealLanguageServers, ::testing::ValuesIn(kRealServers),
                         [](const auto& info) { return std::string(info.param.definition); });

// Servers whose diagnostics depend on settings this client never supplies
// (the CSS server validates only when told to), or that Debian ships: each
// is found and becomes ready.
class ReadyOnly : public test::LspFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReadyOnly, IsFoundAndBecomesReady) {
  const std::string definition = GetParam();
  if (definition == "go" ? !std::filesystem::exists("/usr/bin/gopls") : !test::service_env("QV_TEST_LSP_NPM_BIN")) {
    if (test::running_in_ci()) FAIL() << definition << " is missing";
    GTEST_SKIP() << definition << " is missing (scripts/install-deps, scripts/test-services)";
  }
  override_wait("lsp.ready", 60s);
  const auto path = workspace(definition);
  EXPECT_EQ(ok("lsp_probe", Json{{"descriptor", local(path)}, {"definitionId", definition}})["available"], true);
  EXPECT_EQ(ok("lsp_start", Json{{"descriptor", local(path)}, {"definitionId", definition}})["status"], "ready");
  if (definition == "go") {
    // gopls reads only TMPDIR: its folder lands in the one this process
    // names, not in /tmp.
    EXPECT_TRUE(eventually([&] {
      for (const auto& entry : std::filesystem::directory_iterator(tmp_folder())) {
        if (entry.path().filename().string().starts_with("gopls-")) return true;
      }
      return false;
    }));
  }
}

INSTANTIATE_TEST_SUITE_P(Pinned, ReadyOnly, ::testing::Values("go", "css", "html", "shell"));

}  // namespace
}  // namespace qv
