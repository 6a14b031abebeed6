// The agent's remote commands over the test sshd: output limits, statuses,
// the profile key, the timeout, input left open and the stop of a command
// given up.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "errors/app_error.h"
#include "ssh/connection.h"
#include "ssh/session_registry.h"
#include "remote_files/agent_tools.h"
#include "place/process.h"
#include "place/ssh_root_shell.h"
#include "ssh_exec/ssh_exec.h"
#include "sshd_session.h"
#include "../runtime/test_util.h"
#include "support/app_errors.h"
#include "support/proc_files.h"
#include "support/services.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A command line and what running it gives.
struct LineCase {
  std::string line;
  std::string out;
  std::string err;
  std::uint32_t code;
};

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
    if (fish_client_) fish_client_->disconnect();
    if (kill_wait_shortened_) override_wait("ssh.exec.kill", std::nullopt);
  }

  // A group that outlives TERM gets KILL soon, for the cases that show it.
  void shorten_kill_wait() {
    override_wait("ssh.exec.kill", 300ms);
    kill_wait_shortened_ = true;
  }

  // The session "fish-session" (profile "fish-profile") of the account
  // whose login shell is fish; call after QV_REQUIRE_SERVICE("QV_TEST_SSH_FISH_USER").
  void connect_fish() {
    fish_client_ =
        test::register_sshd_session(*registry_, test::sshd_fish_login(), "fish-session", "fish-profile", "main");
  }

  SshExecOutput run(const std::string& command, std::uint64_t timeout = 30, const std::string& profile = "profile",
                    const std::string& window = "main", SshRootShellSpares* spares = nullptr) {
    return run_agent_remote_command(registry_, WindowProfileKey{window, profile}, command, timeout,
                                    CancellationToken(), spares);
  }

  // The line gives what the case says on a new shell, and with `spares` on
  // a shell of theirs started ahead too.
  void expect_runs(const LineCase& c, const std::string& profile = "profile",
                   const std::shared_ptr<SshRootShellSpares>& spares = nullptr) {
    SCOPED_TRACE(c.line);
    for (SshRootShellSpares* ahead : {static_cast<SshRootShellSpares*>(nullptr), spares.get()}) {
      SCOPED_TRACE(ahead ? "on a shell started ahead" : "on a new shell");
      const SshExecOutput output = run(c.line, 30, profile, "main", ahead);
      EXPECT_EQ(output.stdout_text, c.out);
      EXPECT_EQ(output.stderr_text, c.err);
      EXPECT_EQ(output.exit_code, c.code);
      if (!spares) break;
    }
  }

  test::SshdLogin login_;
  std::shared_ptr<SshSessionRegistry> registry_;
  std::shared_ptr<SshConnection> client_;
  std::shared_ptr<SshConnection> fish_client_;
  bool kill_wait_shortened_ = false;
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

// Nothing is written to a command and its input ends at once: one that
// reads it goes on at the end of its input instead of waiting for its limit.
TEST_F(SshExec, ACommandThatReadsItsInputFindsItEnded) {
  const auto start = std::chrono::steady_clock::now();
  const SshExecOutput output = run("echo before; cat; read -r line || echo ended; echo after", 30);
  EXPECT_EQ(output.stdout_text, "before\nended\nafter\n");
  EXPECT_EQ(output.exit_code, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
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
  shorten_kill_wait();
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
  connect_fish();
  shorten_kill_wait();
  // Bytes /bin/sh would read ahead of a script: no line end, a NUL, a byte
  // that is no UTF-8, a line of its own.
  const std::string rest = std::string("after") + '\0' + "the script\xff\nexit 9\n";
  for (const char* session : {"session", "fish-session"}) {
    SCOPED_TRACE(session);
    const auto run_script = [&](const std::string& script, std::optional<std::string_view> after) {
      RemoteCommand shell = RemoteCommand::start_posix_shell(*registry_, session);
      const std::string input = shell.posix_shell_input(script, after);
      PlaceRunOptions options;
      options.timeout = 10s;
      options.input = input;
      return run_started_remote_line(std::move(shell), options);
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
    given_up->channel().write(given_up->posix_shell_input("sleep " + seconds + "\n"));
    EXPECT_TRUE(test::eventually([&] { return !test::processes_mentioning(seconds).empty(); }, 5s));
    given_up.reset();
    EXPECT_TRUE(test::eventually([&] { return test::processes_mentioning(seconds).empty(); }, 5s))
        << "the given-up shell still runs";
  }
}

// The same commands on the account of each login shell a server may give
// (bash, dash, zsh, fish, tcsh, csh, BusyBox sh), first as the accounts are
// and then with start-up files that talk on both streams and one that reads
// standard input: each gives byte for byte the same output, status and
// effect, the very one /bin/sh gives for it, and a line inside a quoted text
// never runs by itself (a C shell reading the line would run it).
AppError outside_error() { return validation_error("fora da raiz"); }

class SshExecEveryLoginShell : public SshExec {
 protected:
  void SetUp() override {
    SshExec::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    QV_REQUIRE_SERVICE("QV_TEST_SSH_SHELL_ACCOUNTS");
    for (const test::SshdShellLogin& shell : test::sshd_shell_logins()) {
      shells_.push_back(shell);
      clients_.push_back(test::register_sshd_session(*registry_, shell.login, "session-" + shell.shell,
                                                     "profile-" + shell.shell, "main"));
    }
    const std::set<std::string> expected{"bash", "dash", "zsh", "fish", "tcsh", "csh", "busybox"};
    std::set<std::string> present;
    for (const test::SshdShellLogin& shell : shells_) present.insert(shell.shell);
    EXPECT_EQ(present, expected) << "scripts/test-services makes an account for each login shell";
  }
  void TearDown() override {
    for (const auto& [path, before] : startup_files_) {
      std::error_code ignored;
      if (before) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << *before;
      } else {
        std::filesystem::remove(path, ignored);
      }
    }
    for (const auto& client : clients_) client->disconnect();
    SshExec::TearDown();
  }

  // Writes the account's start-up file `relative` (kept as it was, to be
  // put back at the end), as the account's own.
  void write_startup_file(const test::SshdShellLogin& shell, const std::string& relative, const std::string& text) {
    const std::filesystem::path path = std::filesystem::path(shell.login.home) / relative;
    if (!startup_files_.contains(path)) {
      std::optional<std::string> before;
      if (std::filesystem::exists(path)) {
        std::ifstream in(path, std::ios::binary);
        before.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      startup_files_.emplace(path, std::move(before));
    }
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    const passwd* account = ::getpwnam(shell.login.user.c_str());
    ASSERT_NE(account, nullptr);
    for (std::filesystem::path at = path; at != std::filesystem::path(shell.login.home); at = at.parent_path()) {
      ASSERT_EQ(::chown(at.c_str(), account->pw_uid, account->pw_gid), 0) << at;
    }
  }

  // Start-up files of every shell that write to both streams (and, for
  // bash, read a line of standard input first).
  void talk_at_startup() {
    for (const test::SshdShellLogin& shell : shells_) {
      const std::string talk = "echo start-up talk of " + shell.shell + "\n";
      if (shell.shell == "bash") {
        write_startup_file(shell, ".bashrc", "read -r qv_ignored\necho bashrc talk; echo bashrc err >&2\n");
      } else if (shell.shell == "zsh") {
        write_startup_file(shell, ".zshenv", talk + "echo zshenv err >&2\n");
      } else if (shell.shell == "fish") {
        write_startup_file(shell, ".config/fish/config.fish", talk + "echo config.fish err >&2\n");
      } else if (shell.shell == "tcsh") {
        write_startup_file(shell, ".tcshrc", talk + "echo tcshrc err > /dev/stderr\n");
      } else if (shell.shell == "csh") {
        write_startup_file(shell, ".cshrc", talk + "echo cshrc err > /dev/stderr\n");
      } else {
        // dash and BusyBox sh read no start-up file for a command line.
        write_startup_file(shell, ".profile", talk);
      }
    }
  }

  std::vector<test::SshdShellLogin> shells_;
  std::vector<std::shared_ptr<SshConnection>> clients_;
  std::map<std::filesystem::path, std::optional<std::string>> startup_files_;
};

TEST_F(SshExecEveryLoginShell, TheSameCommandsGiveTheSameOutputOnEveryLoginShell) {
  ASSERT_FALSE(shells_.empty());
  const LineCase cases[] = {
      // lists
      {"echo one; false && echo no || echo two; true || echo no", "one\ntwo\n", "", 0},
      // lines, and a line inside a quoted text that only a C shell would run
      {"echo first\necho 'quoted\ntouch qv-ran-by-the-login-shell'\necho last", "first\nquoted\ntouch "
       "qv-ran-by-the-login-shell\nlast\n", "", 0},
      // quotes of both kinds, a backslash inside each
      {"printf '%s|' 'it'\\''s' \"dq \\\"x\\\"\" 'back\\slash' \"a\\\\b\" '\\'", "it's|dq \"x\"|back\\slash|a\\b|\\|", "",
       0},
      // dollars: variables, arithmetic, quoted and escaped
      {"x=5; echo \"$x $((x * 2)) ${x}y\" '$x' \"\\$x\" $#", "5 10 5y $x $x 0\n", "", 0},
      // exclamation marks, which csh and interactive bash expand
      {"echo '!x' \"!!\" \\! hi!; ! false && echo negated", "!x !! ! hi!\nnegated\n", "", 0},
      // backquotes and command substitution
      {"echo `echo bq` \"$(echo sub | tr s S)\"", "bq Sub\n", "", 0},
      // a compound command over lines
      {"if [ -n \"$HOME\" ]; then\n  for w in a b; do\n    echo \"w=$w\"\n  done\nfi", "w=a\nw=b\n", "", 0},
      // a here-document kept literal, with the characters each shell reads its own way
      {"cat <<'EOF'\n$x `y` \\ ' \" ! %\nEOF", "$x `y` \\ ' \" ! %\n", "", 0},
      // both streams and a status
      {"echo out; echo err >&2; exit 7", "out\n", "err\n", 7},
      // what runs: /bin/sh, with no arguments; tabs and bytes past ASCII
      {"printf '%s %s|' \"$0\" \"$#\"; printf 'a\tb \xc3\xa9\\n'", "/bin/sh 0|a\tb \xc3\xa9\n", "", 0},
  };
  for (const bool talking : {false, true}) {
    if (talking) talk_at_startup();
    for (const test::SshdShellLogin& shell : shells_) {
      SCOPED_TRACE(shell.shell + (talking ? ", start-up files that talk" : ""));
      const std::shared_ptr<SshRootShellSpares> spares = SshRootShellSpares::create();
      for (const LineCase& c : cases) expect_runs(c, "profile-" + shell.shell, spares);
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(shell.login.home) / "qv-ran-by-the-login-shell"));
      // The file tools' shell is found there, whatever the start-up files
      // say, and lists the account's home as it is, on new shells and on
      // shells started ahead alike.
      for (int i = 0; i < 3; ++i) {
        std::optional<SshRootShell> tools =
            SshRootShell::of_session(registry_, "session-" + shell.shell, shell.login.home, &outside_error,
                                     CancellationToken(), spares);
        ASSERT_TRUE(tools);
        bool listed_password_file = false;
        for (const SftpDirEntry& entry : tools->list(shell.login.home, shell.login.home).entries) {
          listed_password_file = listed_password_file || entry.name == ".qv-test-password";
        }
        EXPECT_TRUE(listed_password_file) << "listing " << i;
      }
      // A shell started ahead whose input the start-up file read a line of
      // runs nothing of what is left of it.
      const std::filesystem::path ran = std::filesystem::path(shell.login.home) / "qv-started-ahead-ran";
      RemoteCommand ahead = RemoteCommand::start_posix_shell(*registry_, "session-" + shell.shell);
      const std::string input = ahead.posix_shell_input("touch qv-started-ahead-ran\nexit 3\n");
      PlaceRunOptions options;
      options.timeout = 10s;
      options.input = input;
      const PlaceCommandOutput started = run_started_remote_line(std::move(ahead), options);
      const bool reads_input = talking && shell.shell == "bash";
      EXPECT_EQ(started.exit_code, reads_input ? RemoteCommand::kNoScript : 3);
      EXPECT_EQ(std::filesystem::exists(ran), !reads_input);
      std::error_code ignored;
      std::filesystem::remove(ran, ignored);
    }
  }
}

// A fish whose start-up takes longer than a probe of the session would wait
// still gets its lines run by /bin/sh; the file tools' probe that its shell
// did not answer in time decides nothing: the next one, given the time,
// finds the shell.
TEST_F(SshExecEveryLoginShell, ASlowStartUpRunsTheLinesAndAProbeWithoutAnswerDecidesNothing) {
  const auto fish = std::find_if(shells_.begin(), shells_.end(), [](const auto& s) { return s.shell == "fish"; });
  ASSERT_NE(fish, shells_.end());
  write_startup_file(*fish, ".config/fish/config.fish", "sleep 1\n");
  expect_runs({"if true; then echo posix; fi; exit 3", "posix\n", "", 3}, "profile-fish");
  override_wait("place.root_shell.probe", 300ms);
  struct Restore {
    ~Restore() { override_wait("place.root_shell.probe", std::nullopt); }
  } restore;
  const AppError late = test::error_of(
      [&] { SshRootShell::of_session(registry_, "session-fish", fish->login.home, &outside_error); });
  EXPECT_EQ(late.kind, AppErrorKind::Timeout);
  override_wait("place.root_shell.probe", std::nullopt);
  EXPECT_TRUE(SshRootShell::of_session(registry_, "session-fish", fish->login.home, &outside_error));
}

// The wrapper's lines never reach the caller, while output that looks like
// them, standard input, the exit status and both streams pass unchanged.
TEST_F(SshExec, TheCommandSeesAndGivesExactlyWhatItWouldAlone) {
  const LineCase cases[] = {
      {"echo QV-PGID:42; exit 7", "QV-PGID:42\n", "", 7},
      {"printf x; echo QV-PGID:1 >&2; echo QV-START >&2", "x", "QV-PGID:1\nQV-START\n", 0},
      {"printf QV-PGID:; echo QV-START", "QV-PGID:QV-START\n", "", 0},
      {"true", "", "", 0},
      {"", "", "", 0},
  };
  for (const LineCase& c : cases) expect_runs(c);
}

}  // namespace
}  // namespace qv
