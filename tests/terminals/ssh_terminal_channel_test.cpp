// SSH terminals against the real sshd: the command path from open to close,
// with the events the UI sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "shell/app.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "sshd_session.h"
#include "state/app_state.h"
#include "support/services.h"
#include "terminals/ssh_terminal_channel.h"
#include "text/uuid.h"

namespace qv {
namespace {

class SshTerminals : public test::AppFixture {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
    AppFixture::SetUp();
    login_ = test::sshd_login();
    register_session("s-main", "main");
    register_session("s-side", "workspace-1");
    // A folder whose name would run a command if it reached the shell unquoted.
    remote_dir_ = std::filesystem::path(login_.home) / ("qv-term-" + text::new_uuid_v4()) /
                  "it's $(touch pwned) \"x\" ;`id`";
    std::filesystem::create_directories(remote_dir_);
    std::filesystem::permissions(remote_dir_.parent_path(), std::filesystem::perms::all,
                                 std::filesystem::perm_options::add);
    std::filesystem::permissions(remote_dir_, std::filesystem::perms::all, std::filesystem::perm_options::add);
    workspace_key_ = ok("workspace_trust_grant",
                        Json{{"descriptor", Json{{"kind", "ssh"}, {"sessionId", "s-main"}, {"path", remote_dir_.string()}}}})
                         ["workspaceId"]
                             .get<std::string>();
  }
  void TearDown() override {
    if (app_ && app_->state && app_->state->get<SshSessionRegistry>()) {
      for (const char* window : {"main", "workspace-1"})
        close_window_ssh_sessions(*app_->state->get<SshSessionRegistry>(), {}, window);
    }
    if (!remote_dir_.empty()) std::filesystem::remove_all(remote_dir_.parent_path());
    AppFixture::TearDown();
  }

  void register_session(const std::string& session_id, const std::string& window) {
    auto client = test::sshd_connection(login_);
    SftpStartResult sftp = open_sftp_subsystem(*client, std::nullopt, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    app_->state->get<SshSessionRegistry>()->sessions->write([&](auto& entries) {
      SshSessionEntry entry;
      entry.owner_window = window;
      entry.profile_id = "profile";
      entry.client = client;
      entry.sftp = sftp.client;
      entry.initial_path = sftp.initial_path;
      entries.insert_or_assign(session_id, std::move(entry));
      return 0;
    });
  }

  std::string open(const std::string& session_id = "s-main") {
    return ok("open_terminal_channel", Json{{"sessionId", session_id}, {"workspacePath", remote_dir_.string()}})
        .get<std::string>();
  }
  Json ids(const std::string& channel_id, const std::string& session_id = "s-main") {
    return Json{{"sessionId", session_id}, {"channelId", channel_id}};
  }
  void input(const std::string& channel_id, const std::string& data) {
    Json args = ids(channel_id);
    args["data"] = data;
    ok("terminal_input", args);
  }

  // Everything "ssh://data" carried for the channel, in order.
  std::string output_of(const std::string& channel_id) {
    std::string all;
    for (const auto& event : events("ssh://data")) {
      if (event.payload["channelId"] == channel_id) all += event.payload["chunk"].get<std::string>();
    }
    return all;
  }
  std::size_t closed_reports(const std::string& channel_id) {
    std::size_t count = 0;
    for (const auto& event : events("ssh://channelClosed")) count += event.payload["channelId"] == channel_id;
    return count;
  }
  bool output_shows(const std::string& channel_id, const std::string& text) {
    return eventually([&] { return output_of(channel_id).find(text) != std::string::npos; });
  }

  test::SshdLogin login_;
  std::filesystem::path remote_dir_;
  std::string workspace_key_;
};

TEST_F(SshTerminals, OutputWaitsForReadyThenShellRunsInTheQuotedFolder) {
  const std::string id = open();
  EXPECT_EQ(id.size(), 36U);
  EXPECT_NE(open(), id);

  // Input queued before ready is applied after it, in order.
  input(id, "echo one-$((40+2))\n");
  input(id, "pwd; quorvalent .\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(output_of(id), "");

  EXPECT_TRUE(ok("terminal_channel_ready", ids(id)).is_null());
  EXPECT_TRUE(ok("terminal_channel_ready", ids(id)).is_null());
  EXPECT_TRUE(output_shows(id, "one-42"));
  EXPECT_TRUE(output_shows(id, remote_dir_.string()));
  ASSERT_TRUE(eventually([&] { return !events("ssh://open-workspace").empty(); }));
  const auto opened = events("ssh://open-workspace").front();
  EXPECT_EQ(opened.window, "main");
  EXPECT_EQ(opened.payload["path"], std::filesystem::canonical(remote_dir_).string());
  EXPECT_FALSE(std::filesystem::exists(remote_dir_ / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(login_.home) / "pwned"));
}

TEST_F(SshTerminals, BulkOutputArrivesWholeAndInOrder) {
  const std::string id = open();
  ok("terminal_channel_ready", ids(id));
  input(id, "seq 1 100000; echo bulk-$((6*7))\n");
  ASSERT_TRUE(output_shows(id, "bulk-42\r\n"));
  std::string expected;
  for (int i = 1; i <= 100000; ++i) expected += std::to_string(i) + "\r\n";
  const std::string seen = output_of(id);
  // Contiguous and once: a lost or repeated batch would break the run.
  const auto at = seen.find(expected);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(seen.find(expected, at + 1), std::string::npos);
  // A multi-byte character split across reads is not mangled.
  input(id, "printf '\\303\\251%.0s' $(seq 1 40000); echo; echo utf-$((6*7))\n");
  ASSERT_TRUE(output_shows(id, "utf-42"));
  EXPECT_EQ(output_of(id).find("\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(SshTerminals, ResizeReachesTheServerAndZeroIsPassedOn) {
  const std::string id = open();
  ok("terminal_channel_ready", ids(id));
  Json args = ids(id);
  args["cols"] = 101;
  args["rows"] = 33;
  EXPECT_TRUE(ok("terminal_resize", args).is_null());
  input(id, "stty size\n");
  EXPECT_TRUE(output_shows(id, "33 101"));
  args["cols"] = 0;
  args["rows"] = 0;
  EXPECT_TRUE(ok("terminal_resize", args).is_null());
  args["cols"] = -1;
  EXPECT_FALSE(call("terminal_resize", args).ok);
}

TEST_F(SshTerminals, CloseAndRemoteExitEachReportOnce) {
  const std::string closed = open();
  const std::string exited = open();
  ok("terminal_channel_ready", ids(closed));
  ok("terminal_channel_ready", ids(exited));
  EXPECT_TRUE(ok("close_terminal_channel", ids(closed)).is_null());
  EXPECT_TRUE(ok("close_terminal_channel", ids(closed)).is_null());
  input(exited, "exit\n");
  ASSERT_TRUE(eventually([&] { return closed_reports(closed) > 0 && closed_reports(exited) > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(closed_reports(closed), 1U);
  EXPECT_EQ(closed_reports(exited), 1U);
  for (const auto& event : events("ssh://channelClosed")) EXPECT_EQ(event.window, "main");
  for (const std::string& id : {closed, exited}) {
    EXPECT_EQ(error("terminal_input", Json{{"sessionId", "s-main"}, {"channelId", id}, {"data", "x"}})["message"],
              "\"aba de terminal\" não foi encontrado.");
  }
}

TEST_F(SshTerminals, RefusesUnknownIdsOtherWindowsAndUntrustedFolders) {
  const std::string id = open();
  struct Case {
    std::string command;
    Json args;
    std::string window;
    std::string message;
  };
  const std::string other = "Permissão negada ao acessar \"sessão de outra janela\".";
  const std::vector<Case> cases = {
      {"terminal_channel_ready", ids(id, "nope"), "main", "\"sessão\" não foi encontrado."},
      {"terminal_channel_ready", ids("nope"), "main", "\"aba de terminal\" não foi encontrado."},
      {"terminal_channel_ready", ids(id), "workspace-1", other},
      {"terminal_input", Json{{"sessionId", "s-main"}, {"channelId", id}, {"data", "x"}}, "workspace-1", other},
      {"terminal_resize", Json{{"sessionId", "s-main"}, {"channelId", "nope"}, {"cols", 1}, {"rows", 1}}, "main",
       "\"aba de terminal\" não foi encontrado."},
      {"close_terminal_channel", ids(id), "workspace-1", other},
      {"close_terminal_channel", ids(id, "nope"), "main", "\"sessão\" não foi encontrado."},
      {"open_terminal_channel", Json{{"sessionId", "s-main"}, {"workspacePath", remote_dir_.string()}}, "workspace-1",
       other},
      // Only the folder itself was trusted, not its parent.
      {"open_terminal_channel",
       Json{{"sessionId", "s-main"}, {"workspacePath", remote_dir_.parent_path().string()}}, "main",
       "Este workspace está aberto em modo restrito."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error(c.command, c.args, c.window)["message"], c.message) << c.command << " " << c.args.dump();
  }
  // The refusals left the channel working.
  ok("terminal_channel_ready", ids(id));
  input(id, "echo still-$((1+1))\n");
  EXPECT_TRUE(output_shows(id, "still-2"));
}

TEST_F(SshTerminals, RevokingTrustClosesTheChannelOnce) {
  const std::string id = open();
  ok("terminal_channel_ready", ids(id));
  ok("workspace_trust_revoke", Json{{"workspaceId", workspace_key_}});
  ASSERT_TRUE(eventually([&] { return closed_reports(id) > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(closed_reports(id), 1U);
  EXPECT_EQ(error("terminal_input", Json{{"sessionId", "s-main"}, {"channelId", id}, {"data", "x"}})["message"],
            "\"aba de terminal\" não foi encontrado.");
}

TEST_F(SshTerminals, LostConnectionReportsEveryChannelThenTheSession) {
  override_wait("ssh.session.watch", std::chrono::milliseconds(20));
  const std::string id = open();
  std::shared_ptr<SshConnection> client = app_->state->get<SshSessionRegistry>()->sessions->read(
      [](const auto& entries) { return entries.at("s-main").client; });
  const SshEventSink emit = [this](std::string_view window, std::string_view event, const Json& payload) {
    app_->emit_to(window, event, payload);
  };
  watch_ssh_channel_close(app_->state->get<SshSessionRegistry>()->sessions, client, emit, "s-main", "main");
  client->disconnect();
  ASSERT_TRUE(eventually([&] { return !events("ssh://status").empty(); }));
  EXPECT_EQ(closed_reports(id), 1U);
  EXPECT_EQ(events("ssh://status").back().payload["status"], "error");
  EXPECT_EQ(error("terminal_input", Json{{"sessionId", "s-main"}, {"channelId", id}, {"data", "x"}})["message"],
            "\"sessão\" não foi encontrado.");
}

}  // namespace
}  // namespace qv
