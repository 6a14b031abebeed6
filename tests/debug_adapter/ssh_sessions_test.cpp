// Debug sessions on an SSH host: the test sshd whose PATH names the scripted
// fake adapter (as codelldb) and Debian's python with debugpy. The launch
// file is read over SFTP, the program resolved by the server's real path,
// the adapter run on an exec channel with its standard error apart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dap_fixture.h"
#include "ssh/connection.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "sshd_session.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class SshDebugSessions : public test::DapFixture {
 protected:
  void SetUp() override {
    test::DapFixture::SetUp();
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT_LSP");
    login_ = test::sshd_login();
    login_.port = static_cast<std::uint16_t>(std::stoi(*test::service_env("QV_TEST_SSH_PORT_LSP")));
    client_ = test::sshd_connection(login_);
    SftpStartResult sftp = open_sftp_subsystem(*client_, std::nullopt, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    app_->state->get<SshSessionRegistry>()->sessions->write([&](auto& entries) {
      SshSessionEntry entry;
      entry.owner_window = "main";
      entry.profile_id = "profile-session";
      entry.client = client_;
      entry.sftp = sftp.client;
      entry.initial_path = sftp.initial_path;
      entries.insert_or_assign("session", std::move(entry));
      return 0;
    });
    override_wait("debug.ready", 60s);
  }
  void TearDown() override {
    if (app_ && app_->state && app_->state->get<SshSessionRegistry>())
      close_window_ssh_sessions(*app_->state->get<SshSessionRegistry>(), {}, "main");
    if (client_) client_->disconnect();
    for (const auto& made : made_) std::filesystem::remove_all(made);
    test::DapFixture::TearDown();
  }

  static Json remote(const std::string& path) {
    return Json{{"kind", "ssh"}, {"sessionId", "session"}, {"path", path}};
  }

  // A trusted folder in the test user's home with a program, the fake's
  // script and the launch file.
  std::string remote_workspace(const std::string& name, const Json& configurations,
                               const Json& script = Json::object()) {
    const std::filesystem::path path =
        std::filesystem::path(login_.home) / ("dap-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path / "sub");
    ::chmod(path.c_str(), 0777);
    write_file(path / "prog.py", "import os\nx = 41\nx += 1\nprint('remote', x)\n");
    write_file(path / ".dap-fake.json", json::write_compact(script));
    write_launch(path, configurations);
    made_.push_back(path);
    ok("workspace_trust_grant", Json{{"descriptor", remote(path.string())}});
    return path.string();
  }

  Json remote_session_when(const std::string& path, const std::function<bool(const Json&)>& done) {
    Json last;
    EXPECT_TRUE(eventually(
        [&] {
          const Json sessions = ok("debug_snapshot", Json{{"descriptor", remote(path)}})["sessions"];
          if (sessions.empty()) return false;
          last = sessions[0];
          return done(last);
        },
        60s))
        << last.dump();
    return last;
  }

  // Processes on this machine (the sshd's) whose working folder is `folder`.
  static std::size_t processes_in(const std::string& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::error_code error;
      const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", error);
      if (!error && cwd == folder) ++count;
    }
    return count;
  }

  test::SshdLogin login_;
  std::shared_ptr<SshConnection> client_;
  std::vector<std::filesystem::path> made_;
};

TEST_F(SshDebugSessions, FakeAdapterStopsOnTheHostAndStopEndsIt) {
  const std::string path = remote_workspace("fake", Json::array({configuration("fake", "Fake")}),
                                            Json{{"stop", {{"threadId", 1}}}, {"stderr_bytes", 10}});
  const Json started = ok("debug_start", Json{{"descriptor", remote(path)}, {"configurationId", "fake"}});
  EXPECT_EQ(started["transport"], "ssh");
  const Json paused = remote_session_when(path, [](const Json& s) { return !s["variables"].empty(); });
  EXPECT_EQ(paused["stackFrames"][0]["path"], path + "/prog.py");
  // Standard error arrived apart from the frames.
  bool said = false;
  for (const Json& entry : paused["output"]) said = said || entry["category"] == "stderr";
  EXPECT_TRUE(said) << paused.dump();
  const auto launch = received_command(path, "launch");
  ASSERT_EQ(launch.size(), 1u);
  EXPECT_EQ(launch[0]["arguments"]["program"], path + "/prog.py");
  EXPECT_EQ(launch[0]["arguments"]["cwd"], path);
  EXPECT_TRUE(ok("debug_stop", Json{{"sessionId", started["sessionId"]}}).get<bool>());
  EXPECT_TRUE(eventually([&] { return processes() == 0 && processes_in(path) == 0; }, 20s));
}

TEST_F(SshDebugSessions, SilentAdapterIsStoppedOnTheHost) {
  override_wait("debug.ready", 500ms);
  const std::string path =
      remote_workspace("silent", Json::array({configuration("fake", "Fake")}), Json{{"initialize", "silent"}});
  EXPECT_EQ(error("debug_start", Json{{"descriptor", remote(path)}, {"configurationId", "fake"}})["kind"], "timeout");
  EXPECT_TRUE(eventually([&] { return processes() == 0 && processes_in(path) == 0; }, 20s));
}

TEST_F(SshDebugSessions, RemoteProgramsAreResolvedByTheServer) {
  const std::string path = remote_workspace("programs", Json::array());
  std::filesystem::create_symlink("/etc/hostname", std::filesystem::path(path) / "outside");
  const struct {
    std::string program;
    std::string message;
  } cases[] = {
      {"sub", "O programa remoto de debug não pode ser uma pasta."},
      {"missing.py", "O programa remoto de debug não existe."},
      {"outside", "Permissão negada ao acessar \"/etc/hostname\"."},
      {"prog.py", ""},
  };
  for (const auto& c : cases) {
    write_launch(path, Json::array({configuration("a", "A", "codelldb", c.program)}));
    const struct { test::CallAnswer answer; } check{call("debug_configurations", Json{{"descriptor", remote(path)}})};
    EXPECT_EQ(check.answer.ok, c.message.empty()) << c.program << check.answer.value.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(check.answer.value["message"], c.message) << c.program;
    }
  }
}

TEST_F(SshDebugSessions, DebugpyOverSsh) {
  if (std::system("/usr/bin/python -c 'import debugpy' >/dev/null 2>&1") != 0) {
    if (test::running_in_ci()) FAIL() << "python3-debugpy is not installed";
    GTEST_SKIP() << "python3-debugpy is not installed";
  }
  const std::string path = remote_workspace("py", Json::array({configuration("py", "Python", "debugpy")}));
  ok("debug_toggle_breakpoint",
     Json{{"descriptor", remote(path)}, {"path", path + "/prog.py"}, {"line", 3}, {"enabled", true}});
  const Json started = ok("debug_start", Json{{"descriptor", remote(path)}, {"configurationId", "py"}});
  const Json paused = remote_session_when(path, [](const Json& s) {
    return s["status"] == "paused" && !s["stackFrames"].empty() && !s["variables"].empty();
  });
  EXPECT_EQ(paused["stackFrames"][0]["line"], 3);
  EXPECT_EQ(paused["stackFrames"][0]["path"], path + "/prog.py");
  ok("debug_action", Json{{"sessionId", started["sessionId"]}, {"action", "continue"}});
  remote_session_when(path, [](const Json& s) {
    std::string said;
    for (const Json& entry : s["output"]) said += entry["text"].get<std::string>();
    return said.find("remote 42") != std::string::npos;
  });
  EXPECT_TRUE(ok("debug_stop", Json{{"sessionId", started["sessionId"]}}).get<bool>());
  EXPECT_TRUE(eventually([&] { return processes() == 0 && processes_in(path) == 0; }, 20s));
}

}  // namespace
}  // namespace qv
