// The agent's remote commands over the test sshd: output limits, statuses,
// the profile key, the timeout, input left open and the stop of a command
// given up.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "errors/app_error.h"
#include "ssh/connection.h"
#include "ssh/session_registry.h"
#include "remote_files/agent_tools.h"
#include "place/process.h"
#include "ssh_exec/ssh_exec.h"
#include "sshd_session.h"
#include "../runtime/test_util.h"
#include "support/app_errors.h"
#include "support/proc_files.h"
#include "support/services.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class SshExec : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
    login_ = test::sshd_login();
    registry_ = create_ssh_session_registry(nullptr, std::make_shared<PerformanceRecorder>());
    client_ = test::register_sshd_session(*registry_, login_, "session", "profile", "main");
  }
  void TearDown() override {
    if (client_) client_->disconnect();
  }

  SshExecOutput run(const std::string& command, std::uint64_t timeout = 30, const std::string& profile = "profile",
                    const std::string& window = "main") {
    return run_agent_remote_command(*registry_, WindowProfileKey{window, profile}, command, timeout);
  }

  test::SshdLogin login_;
  std::shared_ptr<SshSessionRegistry> registry_;
  std::shared_ptr<SshConnection> client_;
};

TEST_F(SshExec, StreamsStatusAndLimits) {
  const SshExecOutput plain = run("printf out; printf err >&2; exit 3");
  EXPECT_EQ(plain.stdout_text, "out");
  EXPECT_EQ(plain.stderr_text, "err");
  EXPECT_EQ(plain.exit_code, 3u);
  EXPECT_FALSE(plain.truncated);

  const SshExecOutput only_err = run("echo oops >&2; exit 1");
  EXPECT_EQ(only_err.stdout_text, "");
  EXPECT_EQ(only_err.stderr_text, "oops\n");
  EXPECT_EQ(only_err.exit_code, 1u);

  const SshExecOutput big = run("head -c 2097152 /dev/zero | tr '\\0' a; echo small >&2");
  EXPECT_EQ(big.stdout_text, std::string(kSshExecStreamLimit, 'a'));
  EXPECT_EQ(big.stderr_text, "small\n");
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.exit_code, 0u);

  // Output ending inside a multi-byte sequence ends in U+FFFD.
  EXPECT_EQ(run("printf 'ok\\303'").stdout_text, "ok\xef\xbf\xbd");
}

TEST_F(SshExec, ProfileKeyChoosesTheWindow) {
  const std::string refused = "Conecte este perfil SSH no Quorvalent antes de executar comandos pela IA.";
  // The session is the profile "profile" of the window "main".
  const struct {
    std::string profile;
    std::string window;
    bool runs;
  } cases[] = {
      {"profile", "main", true},
      {"profile", "", true},
      {"profile", "workspace-1", false},
      {"other", "main", false},
      {"other", "", false},
      // The parts are compared whole: no joined spelling reaches the session.
      {std::string("main\0profile", 12), "", false},
      {"profile", std::string("main\0", 5), false},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(run("echo hi", 30, c.profile, c.window).stdout_text, "hi\n");
      EXPECT_TRUE(c.runs) << c.window;
    } catch (const AppError& error) {
      EXPECT_FALSE(c.runs) << c.window;
      EXPECT_EQ(error.kind, AppErrorKind::Validation);
      EXPECT_EQ(error.message, refused);
    }
  }
}

TEST_F(SshExec, TimeoutGivesUpWithoutHoldingTheRegistry) {
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    std::this_thread::sleep_for(200ms);
    // A writer of the registry gets through while the command runs.
    const auto before = std::chrono::steady_clock::now();
    registry_->sessions->write([](auto&) { return 0; });
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  });
  try {
    run("sleep 10", 0);
    ADD_FAILURE() << "no timeout";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Timeout);
    EXPECT_EQ(error.message, "O servidor não respondeu a tempo.");
  }
  writer.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 3s);
}

// Nothing is written to a command and its input is never closed: one that
// reads it waits until its limit gives it up, and its output is dropped.
TEST_F(SshExec, ACommandThatReadsItsInputRunsToItsLimit) {
  override_wait("ssh.exec.second", 300ms);
  struct Restore {
    ~Restore() { override_wait("ssh.exec.second", std::nullopt); }
  } restore;
  const auto start = std::chrono::steady_clock::now();
  const AppError error = test::error_of([&] { run("echo before; cat; echo after", 1); });
  EXPECT_EQ(error.kind, AppErrorKind::Timeout);
  EXPECT_EQ(error.message, "O servidor não respondeu a tempo.");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

// A session whose connection has ended is not a connected one: the call is
// refused as for a profile that was never connected, before any channel.
TEST_F(SshExec, ASessionWhoseConnectionEndedIsNotUsed) {
  client_->disconnect();
  const AppError error = test::error_of([&] { run("echo hi"); });
  EXPECT_EQ(error.kind, AppErrorKind::Validation);
  EXPECT_EQ(error.message, "Conecte este perfil SSH no Quorvalent antes de executar comandos pela IA.");
}

// Every way a command is given up ends its processes on the server, children
// included, and a command that ignores TERM gets KILL after the short wait.
// (A cancelled run is covered where the place runs its lines.)
TEST_F(SshExec, AGivenUpCommandLeavesNoProcessOnTheServer) {
  override_wait("ssh.exec.kill", 300ms);
  struct Restore {
    ~Restore() { override_wait("ssh.exec.kill", std::nullopt); }
  } restore;
  enum class Stop { TimeLimit, Dropped };
  const struct {
    const char* name;
    std::string before;  // shell text ahead of the `sleep`
    std::string after;   // and after it
    Stop stop;
  } cases[] = {
      {"time limit", "", "", Stop::TimeLimit},
      {"time limit, pipeline", "", " | cat", Stop::TimeLimit},
      {"time limit, TERM ignored", "trap '' TERM; ", "; echo after", Stop::TimeLimit},
      {"dropped, background job", "", " & wait", Stop::Dropped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seconds = test::unique_sleep_seconds();
    const std::string line = c.before + "sleep " + seconds + c.after;
    const auto started = [&] { return test::eventually([&] { return !test::processes_mentioning(seconds).empty(); }, 5s); };
    switch (c.stop) {
      case Stop::TimeLimit: {
        bool seen = false;
        std::thread watcher([&] { seen = started(); });
        const AppError error = test::error_of([&] { run(line, 1); });
        watcher.join();
        EXPECT_TRUE(seen);
        EXPECT_EQ(error.kind, AppErrorKind::Timeout);
        break;
      }
      case Stop::Dropped: {
        std::optional<RemoteCommand> command = RemoteCommand::start(*registry_, "session", line);
        EXPECT_TRUE(started());
        command.reset();
        break;
      }
    }
    EXPECT_TRUE(test::eventually([&] { return test::processes_mentioning(seconds).empty(); }, 5s))
        << "still running: " << line;
  }
}

// A POSIX shell started the same way whatever the account's login shell is
// (fish reads neither "$$" nor "if ...; then"): its script runs whole under
// /bin/sh, the input after the script reaches the script byte for byte, and
// a shell given up leaves no process on the server.
TEST_F(SshExec, APosixShellRunsItsScriptWhateverTheLoginShell) {
  QV_REQUIRE_SERVICE("QV_TEST_SSH_FISH_USER");
  test::SshdLogin fish = login_;
  fish.user = std::getenv("QV_TEST_SSH_FISH_USER");
  fish.password = std::getenv("QV_TEST_SSH_FISH_PASSWORD");
  fish.home = std::getenv("QV_TEST_SSH_FISH_HOME");
  const std::shared_ptr<SshConnection> fish_client =
      test::register_sshd_session(*registry_, fish, "fish-session", "fish-profile", "main");
  struct Disconnect {
    std::shared_ptr<SshConnection> client;
    ~Disconnect() { client->disconnect(); }
  } disconnect{fish_client};
  override_wait("ssh.exec.kill", 300ms);
  struct Restore {
    ~Restore() { override_wait("ssh.exec.kill", std::nullopt); }
  } restore;
  // Bytes /bin/sh would read ahead of a script: no line end, a NUL, a byte
  // that is no UTF-8, a line of its own.
  const std::string rest = std::string("after") + '\0' + "the script\xff\nexit 9\n";
  for (const char* session : {"session", "fish-session"}) {
    SCOPED_TRACE(session);
    const auto run_script = [&](const std::string& script, std::optional<std::string_view> after) {
      const std::string input = RemoteCommand::posix_shell_input(script, after);
      PlaceRunOptions options;
      options.timeout = 10s;
      options.input = input;
      return run_started_remote_line(RemoteCommand::start_posix_shell(*registry_, session), options);
    };
    const PlaceCommandOutput plain = run_script("printf '%s|' \"$0\"\nexit 3\n", std::nullopt);
    EXPECT_EQ(plain.stdout_bytes, "/bin/sh|");
    EXPECT_EQ(plain.exit_code, 3);
    for (const std::string& after : {rest, std::string()}) {
      const PlaceCommandOutput framed = run_script("cat\nexit 4\n", after);
      EXPECT_EQ(framed.stdout_bytes, after);
      EXPECT_EQ(framed.exit_code, 4);
    }

    const std::string seconds = test::unique_sleep_seconds();
    std::optional<RemoteCommand> given_up = RemoteCommand::start_posix_shell(*registry_, session);
    given_up->channel().write(RemoteCommand::posix_shell_input("sleep " + seconds + "\n"));
    EXPECT_TRUE(test::eventually([&] { return !test::processes_mentioning(seconds).empty(); }, 5s));
    given_up.reset();
    EXPECT_TRUE(test::eventually([&] { return test::processes_mentioning(seconds).empty(); }, 5s))
        << "the given-up shell still runs";
  }
}

// The wrapper's line never reaches the caller, while output that looks like
// it, standard input, the exit status and both streams pass unchanged.
TEST_F(SshExec, TheCommandSeesAndGivesExactlyWhatItWouldAlone) {
  const struct {
    std::string line;
    std::string out;
    std::string err;
    std::uint32_t code;
  } cases[] = {
      {"printf '\\036QVPGID:42\\n'; exit 7", "\x1eQVPGID:42\n", "", 7},
      {"printf x; printf '\\036QVPGID:1\\n' >&2", "x", "\x1eQVPGID:1\n", 0},
      {"printf '\\036QVPGID:'", "\x1eQVPGID:", "", 0},
      {"true", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const SshExecOutput output = run(c.line);
    EXPECT_EQ(output.stdout_text, c.out);
    EXPECT_EQ(output.stderr_text, c.err);
    EXPECT_EQ(output.exit_code, c.code);
  }
}

}  // namespace
}  // namespace qv
