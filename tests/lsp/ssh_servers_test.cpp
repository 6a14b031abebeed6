// The same servers, probe and lint on an SSH host: the test sshd whose PATH
// names the pinned npm folder and the scripted fake.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "lsp_fixture.h"
#include "ssh/connection.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "sshd_session.h"
#include "support/proc_files.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class SshLanguageServers : public test::LspFixture {
 protected:
  void SetUp() override {
    test::LspFixture::SetUp();
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT_LSP");
    login_ = test::sshd_login();
    login_.port = static_cast<std::uint16_t>(std::stoi(*test::service_env("QV_TEST_SSH_PORT_LSP")));
    client_ = register_session(login_, "session");
    override_wait("lsp.ready", 60s);
  }
  void TearDown() override {
    if (app_ && app_->state && app_->state->get<SshSessionRegistry>())
      close_window_ssh_sessions(*app_->state->get<SshSessionRegistry>(), {}, "main");
    if (client_) client_->disconnect();
    for (const auto& made : made_) std::filesystem::remove_all(made);
    test::LspFixture::TearDown();
  }

  // A connected session with its SFTP channel, as connect leaves it.
  std::shared_ptr<SshConnection> register_session(const test::SshdLogin& login, const std::string& session_id) {
    auto client = test::sshd_connection(login);
    SftpStartResult sftp = open_sftp_subsystem(*client, std::nullopt, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    app_->state->get<SshSessionRegistry>()->sessions->write([&](auto& entries) {
      SshSessionEntry entry;
      entry.owner_window = "main";
      entry.profile_id = "profile-" + session_id;
      entry.client = client;
      entry.sftp = sftp.client;
      entry.initial_path = sftp.initial_path;
      entries.insert_or_assign(session_id, std::move(entry));
      return 0;
    });
    return client;
  }

  // A trusted folder in the test user's home that the user may write in.
  std::string remote_workspace(const std::string& name, const Json& script = Json::object(),
                               const std::string& session = "session") {
    const std::filesystem::path path =
        std::filesystem::path(login_.home) / ("lsp-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0777);
    fake_.write_script(path, script);
    made_.push_back(path);
    ok("workspace_trust_grant", Json{{"descriptor", remote(path.string(), session)}});
    return path.string();
  }

  static Json remote(const std::string& path, const std::string& session = "session") {
    return Json{{"kind", "ssh"}, {"sessionId", session}, {"path", path}};
  }

  // Processes on this machine (the sshd's) whose working folder is `folder`.
  static std::size_t processes_in(const std::string& folder) { return test::processes_in_folder(folder); }

  test::SshdLogin login_;
  std::shared_ptr<SshConnection> client_;
  std::vector<std::filesystem::path> made_;
};

TEST_F(SshLanguageServers, FakeServerOverSshSyncsDocumentsAndEndsWithItsStandardError) {
  const std::string path = remote_workspace("fake", Json{{"stderr", "ready on ssh\n"}});
  const Json server = ok("lsp_start", Json{{"descriptor", remote(path)}, {"definitionId", "rust"}});
  ASSERT_EQ(server["status"], "ready") << server.dump();
  EXPECT_EQ(server["transport"], "ssh");
  const std::string file = path + "/src/a.rs";
  ok("lsp_document_open", document_args(remote(path), file, "rust", "ok\nBAD"));
  Json diagnostics;
  EXPECT_TRUE(eventually([&] {
    diagnostics = snapshot(remote(path))["diagnostics"];
    return diagnostics.size() == 1;
  }));
  if (!diagnostics.empty()) {
    EXPECT_EQ(diagnostics[0]["line"], 2);
  }
  const auto initialize = received_method(path, "initialize");
  ASSERT_EQ(initialize.size(), 1u);
  EXPECT_EQ(initialize[0]["params"]["rootUri"], "file://" + path);
  EXPECT_EQ(initialize[0]["params"]["processId"], nullptr);
  EXPECT_TRUE(ok("lsp_stop", Json{{"serverId", server["serverId"]}}).get<bool>());
  EXPECT_TRUE(eventually([&] { return processes() == 0 && processes_in(path) == 0; }));
}

TEST_F(SshLanguageServers, SilentServerAndHungProbeAreStoppedOnTheHost) {
  override_wait("lsp.ready", 500ms);
  const std::string path = remote_workspace("silent", Json{{"initialize", "silent"}});
  EXPECT_EQ(error("lsp_start", Json{{"descriptor", remote(path)}, {"definitionId", "rust"}})["kind"], "timeout");
  EXPECT_TRUE(eventually([&] { return processes() == 0 && processes_in(path) == 0; }, 20s));
}

TEST_F(SshLanguageServers, ProbeLooksProgramsUpOnTheHost) {
  const std::string path = remote_workspace("probe");
  const Json found = ok("lsp_probe", Json{{"descriptor", remote(path)}, {"definitionId", "rust"}});
  EXPECT_EQ(found["available"], true);
  EXPECT_EQ(found["detail"], *test::service_env("QV_TEST_LSP_FAKE_BIN") + "/rust-analyzer");
  EXPECT_EQ(ok("lsp_probe", Json{{"descriptor", remote(path)}, {"definitionId", "php-phpactor"}})["available"], false);
  EXPECT_EQ(ok("lsp_probe", Json{{"descriptor", remote(path)}, {"definitionId", "typescript"}})["available"], true);
  EXPECT_TRUE(eventually([&] { return processes() == 0; }));
}

TEST_F(SshLanguageServers, TypescriptOverSsh) {
  QV_REQUIRE_SERVICE("QV_TEST_LSP_NPM_BIN");
  const std::string path = remote_workspace("ts");
  const Json server = ok("lsp_start", Json{{"descriptor", remote(path)}, {"definitionId", "typescript"}});
  ASSERT_EQ(server["status"], "ready") << server.dump();
  const std::string file = path + "/main.ts";
  ok("lsp_document_open", document_args(remote(path), file, "typescript", "const x: number = 'a';\n"));
  EXPECT_TRUE(eventually([&] { return !snapshot(remote(path))["diagnostics"].empty(); }, 90s))
      << snapshot(remote(path)).dump();
  ok("lsp_document_change", document_args(remote(path), file, "typescript", "const x: number = 1;\n"));
  EXPECT_TRUE(eventually([&] { return snapshot(remote(path))["diagnostics"].empty(); }, 90s));
}

TEST_F(SshLanguageServers, PhpLintRemotelyAndWithoutPhp) {
  const std::string path = remote_workspace("php");
  const std::string file = path + "/index.php";
  const Json found =
      ok("diagnostics_php_lint", Json{{"descriptor", remote(path)}, {"path", file}, {"content", "<?php\n$a = ;\n"}});
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["line"], 2);
  EXPECT_EQ(ok("diagnostics_php_lint", Json{{"descriptor", remote(path)}, {"path", file}, {"content", "<?php\n"}}),
            Json::array());

  QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT_GIT_ONLY");
  test::SshdLogin bare = login_;
  bare.port = static_cast<std::uint16_t>(std::stoi(*test::service_env("QV_TEST_SSH_PORT_GIT_ONLY")));
  auto bare_client = register_session(bare, "bare");
  const std::string bare_path = remote_workspace("nophp", Json::object(), "bare");
  EXPECT_EQ(error("diagnostics_php_lint",
                  Json{{"descriptor", remote(bare_path, "bare")}, {"path", bare_path + "/a.php"}, {"content", "<?php\n"}})
                ["message"],
            "O PHP recusou o arquivo, mas não informou a linha do erro de sintaxe.");
  bare_client->disconnect();
}

}  // namespace
}  // namespace qv
