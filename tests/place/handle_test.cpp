// The place handle on this machine and over the test sshd: resolution with
// the trust lease, the files interface (and what it refuses), commands run to
// completion, and stdio processes whose groups go when they are stopped.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "performance/performance.h"
#include "place/handle.h"
#include "runtime/waits.h"
#include "rpc/stderr_collector.h"
#include "runtime/exit_watch.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "sshd_session.h"
#include "support/proc_files.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "workspace_trust/identity.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, int tries = 1000) {
  for (int i = 0; i < tries && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// The command line of a local `sleep <seconds>`, as /proc shows it.
std::string sleep_cmdline(const std::string& seconds) { return std::string("sleep\0", 6) + seconds; }

AppErrorKind error_kind(const std::function<void()>& call) {
  try {
    call();
  } catch (const AppError& error) {
    return error.kind;
  }
  ADD_FAILURE() << "no error";
  return AppErrorKind::Internal;
}

// Reads the transport until `wanted` has arrived or the stream ended.
std::string read_until(rpc::Transport& transport, const std::string& wanted) {
  std::string got;
  const CancellationToken never;
  char buffer[256];
  while (got.find(wanted) == std::string::npos) {
    const rpc::ReadResult result = transport.read(buffer, sizeof buffer, never);
    if (result.status != rpc::ReadResult::Status::Data) break;
    got.append(buffer, result.size);
  }
  return got;
}

std::string read_to_end(rpc::Transport& transport) { return read_until(transport, std::string(1, '\0') + "never"); }

// A trust store holding one trusted folder.
std::shared_ptr<WorkspaceTrustStore> trust_store(const test::TempDir& dir) {
  return std::make_shared<WorkspaceTrustStore>(dir / "workspace_trust.json", std::nullopt, TrustDecisionMap{});
}

// Every word reaches the remote shell as one quoted word, whatever it holds.
TEST(PlaceRemoteCommandLine, QuotesEveryWord) {
  PlaceCommand command{"php", {"-l", "a.php"}, "", std::nullopt};
  EXPECT_EQ(place_remote_command_line(command, "/srv/app"), "cd -- '/srv/app' && exec 'php' '-l' 'a.php'");
  command.merge_stderr = true;
  EXPECT_EQ(place_remote_command_line(command, "/srv/app"), "cd -- '/srv/app' && exec 'php' '-l' 'a.php' 2>&1");
  command = PlaceCommand{"run $(id)", {"it's", ""}, "", std::nullopt};
  EXPECT_EQ(place_remote_command_line(command, "/x;rm -rf /"), "cd -- '/x;rm -rf /' && exec 'run $(id)' 'it'\\''s' ''");
}

// ---- this machine ----------------------------------------------------------

class LocalPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::canonical(dir_.path()) / "work";
    std::filesystem::create_directories(root_ / "src" / "deep");
    test::write_file(root_ / "src" / "main.c", "int main;\n");
    test::write_file(dir_ / "secret.txt", "outside");
    std::filesystem::create_symlink(dir_ / "secret.txt", root_ / "leak");
    std::filesystem::create_directory_symlink(dir_.path(), root_ / "up");
    std::filesystem::create_symlink("src/main.c", root_ / "inner");
    services_.trust = trust_store(dir_);
    record_workspace_trust_decision(*services_.trust, resolve_local_workspace_identity(root_.string()),
                                    WorkspaceTrustDecision::Trusted);
  }

  PlaceHandle open() { return PlaceHandle::open(services_, Place::local(root_.string() + "/./src/..")); }

  test::TempDir dir_;
  std::filesystem::path root_;
  PlaceServices services_;
};

TEST_F(LocalPlace, OpensOnceWithItsLeaseAndRefusesUntrustedFolders) {
  PlaceHandle place = open();
  EXPECT_EQ(place.place(), Place::local(root_.string()));
  EXPECT_EQ(place.lease().identity.canonical_path, root_.string());
  EXPECT_EQ(error_kind([&] { PlaceHandle::open(services_, Place::local(dir_.path().string())); }),
            AppErrorKind::WorkspaceUntrusted);
  EXPECT_EQ(error_kind([&] { PlaceHandle::open(services_, Place::local((root_ / "missing").string())); }),
            AppErrorKind::NotFound);

  // Restricting the folder ends the handle's lease: nothing more runs there.
  record_workspace_trust_decision(*services_.trust, place.lease().identity, WorkspaceTrustDecision::Restricted);
  EXPECT_EQ(error_kind([&] { place.files().stat("src"); }), AppErrorKind::WorkspaceUntrusted);
  EXPECT_EQ(error_kind([&] { place.run({"true", {}, "", std::nullopt}); }), AppErrorKind::WorkspaceUntrusted);
}

TEST_F(LocalPlace, FilesStayInsideThePlace) {
  PlaceHandle place = open();
  PlaceFiles& files = place.files();

  files.write_atomic("src/new.txt", "first");
  files.write_atomic("src/new.txt", "second");
  EXPECT_EQ(files.read("src/new.txt", 100), "second");
  EXPECT_EQ(files.read("inner", 100), "int main;\n");
  const std::optional<PlaceFileInfo> info = files.stat("src/new.txt");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, PlaceEntryKind::File);
  EXPECT_EQ(info->size, 6u);
  EXPECT_EQ(files.stat("src/none"), std::nullopt);
  EXPECT_EQ(files.stat("src")->kind, PlaceEntryKind::Folder);
  EXPECT_EQ(error_kind([&] { files.read("src/new.txt", 5); }), AppErrorKind::FileTooLarge);
  EXPECT_EQ(error_kind([&] { files.read("src/none", 5); }), AppErrorKind::NotFound);

  // Writing over a link replaces the link; its target is left alone.
  files.write_atomic("leak", "replaced");
  EXPECT_EQ(test::read_file(dir_ / "secret.txt"), "outside");
  EXPECT_EQ(files.read("leak", 100), "replaced");

  std::vector<std::string> names;
  for (const PlaceEntry& entry : files.list(".")) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"inner", "leak", "src", "up"}));
  const std::vector<PlaceEntry> src = files.list("src");
  ASSERT_EQ(src.size(), 3u);
  EXPECT_EQ(src[0].name, "deep");
  EXPECT_EQ(src[0].info.kind, PlaceEntryKind::Folder);

  struct Escape {
    std::string path;
    std::function<void(PlaceFiles&, const std::string&)> call;
  };
  const auto stat = [](PlaceFiles& f, const std::string& p) { f.stat(p); };
  const auto read = [](PlaceFiles& f, const std::string& p) { f.read(p, 100); };
  const auto write = [](PlaceFiles& f, const std::string& p) { f.write_atomic(p, "x"); };
  const auto list = [](PlaceFiles& f, const std::string& p) { f.list(p); };
  const Escape escapes[] = {
      {"../secret.txt", read}, {"src/../../secret.txt", stat}, {"/etc/hostname", read},
      {"up/secret.txt", read}, {"up", list},                   {"up/planted.txt", write},
      {"..", list},            {"src/../../planted", write},   {std::string("a\0b", 3), stat},
  };
  for (const Escape& e : escapes) {
    EXPECT_EQ(error_kind([&] { e.call(files, e.path); }), AppErrorKind::Validation) << e.path;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "planted.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "planted"));
}

TEST_F(LocalPlace, CommandsRunInThePlaceWithTheirStreamsApart) {
  PlaceHandle place = open();
  const PlaceCommandOutput done = place.run({"sh", {"-c", "pwd; echo oops >&2; exit 4"}, "src", std::nullopt});
  EXPECT_EQ(done.stdout_bytes, (root_ / "src").string() + "\n");
  EXPECT_EQ(done.stderr_bytes, "oops\n");
  EXPECT_EQ(done.exit_code, 4);
  EXPECT_FALSE(done.timed_out || done.cancelled || done.signal);

  const std::string seconds = test::unique_sleep_seconds();
  const PlaceCommandOutput late =
      place.run({"sh", {"-c", "sleep " + seconds + " & wait"}, "", std::nullopt}, 200ms);
  EXPECT_TRUE(late.timed_out);
  EXPECT_TRUE(eventually([&] { return test::processes_mentioning(sleep_cmdline(seconds)).empty(); }));

  EXPECT_EQ(error_kind([&] { place.run({"/nonexistent/tool", {}, "", std::nullopt}); }), AppErrorKind::Validation);
}

TEST_F(LocalPlace, StdioProcessEchoesAndKeepsStderrApart) {
  PlaceHandle place = open();
  StdioProcess server = place.start_stdio({"sh", {"-c", "echo ready >&2; exec cat"}, "", std::nullopt});
  rpc::StderrCollector errors("test-stderr", std::move(server.stderr_stream));
  ASSERT_TRUE(server.stdio->write("ping\n"));
  EXPECT_EQ(read_until(*server.stdio, "ping\n"), "ping\n");
  server.stdio->close();
  EXPECT_EQ(read_to_end(*server.stdio), "");
  EXPECT_TRUE(errors.wait_ended(10s));
  EXPECT_EQ(errors.tail(), "ready\n");
}

TEST_F(LocalPlace, StoppingDroppingOrRevokingKillsTheGroup) {
  struct Case {
    const char* name;
    std::function<void(std::optional<StdioProcess>&, PlaceHandle&)> end;
  };
  const Case cases[] = {
      {"stop", [](std::optional<StdioProcess>& p, PlaceHandle&) { p->stop(); }},
      {"drop", [](std::optional<StdioProcess>& p, PlaceHandle&) { p.reset(); }},
      {"revoke",
       [this](std::optional<StdioProcess>&, PlaceHandle& h) {
         record_workspace_trust_decision(*services_.trust, h.lease().identity, WorkspaceTrustDecision::Restricted);
       }},
  };
  for (const Case& c : cases) {
    record_workspace_trust_decision(*services_.trust, resolve_local_workspace_identity(root_.string()),
                                    WorkspaceTrustDecision::Trusted);
    PlaceHandle place = open();
    const std::string seconds = test::unique_sleep_seconds();
    std::optional<StdioProcess> server =
        place.start_stdio({"sh", {"-c", "sleep " + seconds + " & cat"}, "", std::nullopt});
    ASSERT_TRUE(eventually([&] { return !test::processes_mentioning(sleep_cmdline(seconds)).empty(); })) << c.name;
    c.end(server, place);
    EXPECT_TRUE(eventually([&] { return test::processes_mentioning(sleep_cmdline(seconds)).empty(); })) << c.name;
  }
}

// A local child's end is watched with its status; one whose input is the
// null device needs nobody to end it; one that cannot start says why.
TEST_F(LocalPlace, ALocalChildsEndIsWatchedAndAFailedStartSaysWhy) {
  struct Case {
    const char* name;
    PlaceCommand command;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  PlaceCommand no_input{"cat", {}, "", std::nullopt};
  no_input.null_stdin = true;
  const Case cases[] = {
      {"exit code", {"sh", {"-c", "read line; exit 3"}, "", std::nullopt}, 3, std::nullopt},
      {"signal", {"sh", {"-c", "read line; kill -TERM $$"}, "", std::nullopt}, std::nullopt, SIGTERM},
      {"input from the null device", no_input, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    PlaceHandle place = open();
    StdioProcess server = place.start_stdio(c.command);
    std::promise<ExitStatus> ended;
    ExitWatch watch = server.watch_exit([&ended](ExitStatus status) { ended.set_value(status); });
    // Only a child with a pipe for its input takes the line that lets it go on.
    EXPECT_EQ(server.stdio->write("go\n"), !c.command.null_stdin) << c.name;
    std::future<ExitStatus> status = ended.get_future();
    ASSERT_EQ(status.wait_for(10s), std::future_status::ready) << c.name;
    const ExitStatus got = status.get();
    EXPECT_EQ(got.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(got.signal, c.signal) << c.name;
  }

  PlaceHandle place = open();
  try {
    place.start_stdio({"/nonexistent/tool", {}, "", std::nullopt});
    ADD_FAILURE() << "started";
  } catch (const PlaceStartError& error) {
    EXPECT_EQ(error.step, PlaceStartError::Step::Spawn);
    EXPECT_EQ(error.error_number, ENOENT);
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    EXPECT_EQ(error.message, "Não foi possível iniciar \"/nonexistent/tool\": No such file or directory");
  }
}

// Started with a token of the caller's: cancelling it ends the group, and so
// still does a revocation; a process dropped with the only copy of that token
// ends as well.
TEST_F(LocalPlace, ACallersStopTokenEndsTheGroupAlongsideTheLease) {
  struct Case {
    const char* name;
    bool keep_token;
    std::function<void(std::optional<StdioProcess>&, PlaceHandle&, CancellationToken&)> end;
  };
  const Case cases[] = {
      {"token", true, [](std::optional<StdioProcess>&, PlaceHandle&, CancellationToken& t) { t.cancel(); }},
      {"revoke", true,
       [this](std::optional<StdioProcess>&, PlaceHandle& h, CancellationToken&) {
         record_workspace_trust_decision(*services_.trust, h.lease().identity, WorkspaceTrustDecision::Restricted);
       }},
      {"drop holding the only token", false,
       [](std::optional<StdioProcess>& p, PlaceHandle&, CancellationToken&) { p.reset(); }},
  };
  for (const Case& c : cases) {
    record_workspace_trust_decision(*services_.trust, resolve_local_workspace_identity(root_.string()),
                                    WorkspaceTrustDecision::Trusted);
    PlaceHandle place = open();
    const std::string seconds = test::unique_sleep_seconds();
    // A token derived from the lease, as a supervisor derives its own.
    std::optional<CancellationToken> token{place.lease().token.child()};
    std::optional<StdioProcess> server =
        place.start_stdio({"sh", {"-c", "sleep " + seconds + " & cat"}, "", std::nullopt}, *token);
    CancellationToken kept = c.keep_token ? *token : CancellationToken();
    token.reset();
    ASSERT_TRUE(eventually([&] { return !test::processes_mentioning(sleep_cmdline(seconds)).empty(); })) << c.name;
    c.end(server, place, kept);
    EXPECT_TRUE(eventually([&] { return test::processes_mentioning(sleep_cmdline(seconds)).empty(); })) << c.name;
  }
}

// ---- over SSH --------------------------------------------------------------

class SshPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
    server_ = test::sshd_login();
    sessions_ = create_ssh_session_registry(nullptr, std::make_shared<PerformanceRecorder>());
    client_ = test::register_sshd_session(*sessions_, server_, "session", "profile", "main");
    // The place's files go through the session's SFTP client.
    const SftpStartResult sftp = open_sftp_subsystem(*client_, std::nullopt, std::chrono::steady_clock::now() + 10s);
    sessions_->sessions->write([&](auto& entries) {
      entries.at("session").sftp = sftp.client;
      return 0;
    });
    services_.trust = trust_store(dir_);
    services_.trust->set_ssh_identity_resolver(sessions_->identity_resolver());
    services_.sessions = sessions_;
    folder_ = server_.home + "/qv-place-" + std::to_string(::getpid());
    const PlaceCommandOutput made = shell("rm -rf '" + folder_ + "' && mkdir -p '" + folder_ + "/src' && printf 'int main;\\n' > '" +
                                     folder_ + "/src/main.c' && ln -s /etc '" + folder_ + "/etc-link'");
    ASSERT_EQ(made.exit_code, 0) << made.stderr_bytes;
    record_workspace_trust_decision(*services_.trust, resolve_ssh_workspace_identity(*services_.trust, "session", folder_),
                                    WorkspaceTrustDecision::Trusted);
  }
  void TearDown() override {
    if (client_) {
      shell("rm -rf '" + folder_ + "'");
      client_->disconnect();
    }
  }

  PlaceCommandOutput shell(const std::string& line) {
    PlaceRunOptions options;
    options.timeout = 30s;
    return run_remote_line(*sessions_, "session", line, options);
  }

  // Whether a process whose command line holds `sleep <seconds>` runs on the
  // server (the bracket keeps the shell running pgrep from matching).
  bool remote_sleep_running(const std::string& seconds) {
    return shell("pgrep -f '[s]leep " + seconds + "'").exit_code == 0;
  }

  test::TempDir dir_;
  test::SshdLogin server_;
  std::shared_ptr<SshSessionRegistry> sessions_;
  std::shared_ptr<SshConnection> client_;
  PlaceServices services_;
  std::string folder_;
};

TEST_F(SshPlace, AProfileResolvesToItsSessionOnce) {
  struct Case {
    Place place;
  };
  const Case cases[] = {{Place::ssh_profile("profile", folder_ + "/src/..")},
                        {Place::ssh_profile(WindowProfileKey{"main", "profile"}, folder_ + "/")},
                        {Place::ssh_session("session", folder_)}};
  for (const Case& c : cases) {
    PlaceHandle place = PlaceHandle::open(services_, c.place);
    EXPECT_EQ(place.place(), Place::ssh_session("session", folder_));
  }
  // Window and profile are matched whole and apart: another window's key, or
  // a joined spelling of the owner's, finds no session.
  for (const Place& missing : {Place::ssh_profile("other", folder_),
                               Place::ssh_profile(WindowProfileKey{"other-window", "profile"}, folder_),
                               Place::ssh_profile(std::string("main\0profile", 12), folder_)}) {
    EXPECT_EQ(error_kind([&] { PlaceHandle::open(services_, missing); }), AppErrorKind::NotFound);
  }
  EXPECT_EQ(error_kind([&] { PlaceHandle::open(services_, Place::ssh_session("session", server_.home)); }),
            AppErrorKind::WorkspaceUntrusted);
}

TEST_F(SshPlace, FilesThroughSftpStayInsideThePlace) {
  PlaceHandle place = PlaceHandle::open(services_, Place::ssh_session("session", folder_));
  PlaceFiles& files = place.files();
  files.write_atomic("src/new.txt", "first");
  files.write_atomic("src/new.txt", "second");
  EXPECT_EQ(files.read("src/new.txt", 100), "second");
  EXPECT_EQ(files.stat("src/new.txt")->size, 6u);
  EXPECT_EQ(files.stat("src")->kind, PlaceEntryKind::Folder);
  EXPECT_EQ(files.stat("nothing"), std::nullopt);
  EXPECT_EQ(error_kind([&] { files.read("src/new.txt", 3); }), AppErrorKind::FileTooLarge);
  std::vector<std::string> names;
  for (const PlaceEntry& entry : files.list("")) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"etc-link", "src"}));
  EXPECT_EQ(files.list("")[0].info.kind, PlaceEntryKind::Link);

  for (const char* path : {"../x", "etc-link/hostname", "/etc/hostname", "src/../../x"}) {
    EXPECT_EQ(error_kind([&] { files.read(path, 100); }), AppErrorKind::Validation) << path;
    EXPECT_EQ(error_kind([&] { files.write_atomic(path, "x"); }), AppErrorKind::Validation) << path;
  }
}

TEST_F(SshPlace, CommandsKeepTheirStreamsApartAndATimeoutKillsTheGroup) {
  PlaceHandle place = PlaceHandle::open(services_, Place::ssh_profile("profile", folder_));
  const PlaceCommandOutput done = place.run({"sh", {"-c", "pwd; echo oops >&2; exit 4"}, "src", std::nullopt});
  EXPECT_EQ(done.stdout_bytes, folder_ + "/src\n");
  EXPECT_EQ(done.stderr_bytes, "oops\n");
  EXPECT_EQ(done.exit_code, 4);

  const std::string seconds = test::unique_sleep_seconds();
  const PlaceCommandOutput late = place.run({"sh", {"-c", "sleep " + seconds + " & wait"}, "", std::nullopt}, 500ms);
  EXPECT_TRUE(late.timed_out);
  EXPECT_TRUE(eventually([&] { return !remote_sleep_running(seconds); }, 100));

  // A limit that passes before the channel is open times the run out too.
  const PlaceCommandOutput unopened = place.run({"true", {}, "", std::nullopt}, 0ms);
  EXPECT_TRUE(unopened.timed_out);
  EXPECT_EQ(unopened.exit_code, std::nullopt);
}

// A line run on the session: its input before the end of file, output
// handed to a receiver instead of kept, the cap of each kept stream, and the
// signal that ended it.
TEST_F(SshPlace, ALineTakesItsInputAndKeepsWhatItsOptionsSay) {
  std::string received;
  const auto receive = [&](std::string_view bytes) { received.append(bytes); };
  const struct {
    const char* name;
    std::string line;
    PlaceRunOptions options;
    std::string out;
    std::string err;
    std::optional<int> code;
    std::optional<std::string> signal;
    bool truncated;
    std::string received;
  } cases[] = {
      {"input", "cat; echo end", {std::nullopt, "in\n"}, "in\nend\n", "", 0, std::nullopt, false, ""},
      {"no input: the end of file at once", "cat; echo end", {}, "end\n", "", 0, std::nullopt, false, ""},
      {"receiver", "printf abc; printf def >&2; exit 3", {std::nullopt, {}, kPlaceCommandOutputLimit, receive},
       "", "def", 3, std::nullopt, false, "abc"},
      {"cap", "printf abcdef; printf 123 >&2", {std::nullopt, {}, 4}, "abcd", "123", 0, std::nullopt, true, ""},
      {"signal", "printf x; kill -s TERM $$", {}, "x", "", std::nullopt, "TERM", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    received.clear();
    const PlaceCommandOutput ran = run_remote_line(*sessions_, "session", c.line, c.options);
    EXPECT_EQ(ran.stdout_bytes, c.out);
    EXPECT_EQ(ran.stderr_bytes, c.err);
    EXPECT_EQ(ran.exit_code, c.code);
    EXPECT_EQ(ran.signal, c.signal);
    EXPECT_EQ(ran.truncated, c.truncated);
    EXPECT_EQ(received, c.received);
    EXPECT_FALSE(ran.timed_out || ran.cancelled);
  }
  EXPECT_EQ(error_kind([&] { run_remote_line(*sessions_, "gone", "true", {}); }), AppErrorKind::NotFound);
}

// However a line is given up (its time-out, its token from outside or from
// inside its receiver), it comes back marked so and its processes on the
// server end, children included; one that ignores TERM gets KILL.
TEST_F(SshPlace, ALineGivenUpLeavesNothingRunning) {
  override_wait("ssh.exec.kill", 300ms);
  struct Restore {
    ~Restore() { override_wait("ssh.exec.kill", std::nullopt); }
  } restore;
  enum class Stop { TimeOut, Token, Receiver };
  // Each line runs `sleep` where it says SLEEP.
  const std::pair<std::string, Stop> cases[] = {
      {"SLEEP", Stop::TimeOut},
      {"trap '' TERM; SLEEP; echo after", Stop::TimeOut},
      {"SLEEP", Stop::Token},
      {"sh -c 'SLEEP; true'", Stop::Token},
      {"trap '' TERM; SLEEP; echo after", Stop::Token},
      {"echo first; SLEEP & wait", Stop::Receiver},
  };
  for (const auto& [form, stop] : cases) {
    const std::string seconds = test::unique_sleep_seconds();
    std::string line = form;
    line.replace(line.find("SLEEP"), 5, "sleep " + seconds);
    SCOPED_TRACE(line);
    CancellationToken cancel;
    PlaceRunOptions options;
    std::thread canceller;
    if (stop == Stop::TimeOut) options.timeout = 1s;
    if (stop == Stop::Token) {
      canceller = std::thread([&] {
        EXPECT_TRUE(eventually([&] { return remote_sleep_running(seconds); }, 100));
        cancel.cancel();
      });
    }
    if (stop == Stop::Receiver) {
      options.on_stdout = [&](std::string_view) {
        EXPECT_TRUE(eventually([&] { return remote_sleep_running(seconds); }, 100));
        cancel.cancel();
      };
    }
    const PlaceCommandOutput ran = run_remote_line(*sessions_, "session", line, options, cancel);
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(ran.timed_out, stop == Stop::TimeOut);
    EXPECT_EQ(ran.cancelled, stop != Stop::TimeOut);
    EXPECT_EQ(ran.exit_code, std::nullopt);
    EXPECT_TRUE(eventually([&] { return !remote_sleep_running(seconds); }, 100)) << line;
  }
}

TEST_F(SshPlace, StdioEchoesOverTheChannelWithStderrApart) {
  PlaceHandle place = PlaceHandle::open(services_, Place::ssh_session("session", folder_));
  StdioProcess server =
      place.start_stdio({"sh", {"-c", "echo ready >&2; cat; echo bye >&2"}, "", std::nullopt});
  rpc::StderrCollector errors("test-stderr", std::move(server.stderr_stream));
  ASSERT_TRUE(server.stdio->write("Content-Length: 2\r\n\r\n{}"));
  EXPECT_EQ(read_until(*server.stdio, "{}"), "Content-Length: 2\r\n\r\n{}");
  server.stdio->close();
  EXPECT_EQ(read_to_end(*server.stdio), "");
  EXPECT_TRUE(errors.wait_ended(10s));
  EXPECT_EQ(errors.tail(), "ready\nbye\n");
  // Its end is read from the channel, not watched as a local child's.
  EXPECT_EQ(error_kind([&] { (void)server.watch_exit([](ExitStatus) {}); }), AppErrorKind::Internal);
}

TEST_F(SshPlace, StoppingDroppingOrRevokingKillsTheRemoteGroup) {
  struct Case {
    const char* name;
    std::function<void(std::optional<StdioProcess>&, PlaceHandle&)> end;
  };
  const Case cases[] = {
      {"stop", [](std::optional<StdioProcess>& p, PlaceHandle&) { p->stop(); }},
      {"drop process", [](std::optional<StdioProcess>& p, PlaceHandle&) { p.reset(); }},
      {"drop transport", [](std::optional<StdioProcess>& p, PlaceHandle&) { p->stdio.reset(); }},
      {"revoke",
       [this](std::optional<StdioProcess>&, PlaceHandle& h) {
         record_workspace_trust_decision(*services_.trust, h.lease().identity, WorkspaceTrustDecision::Restricted);
       }},
  };
  for (const Case& c : cases) {
    record_workspace_trust_decision(*services_.trust, resolve_ssh_workspace_identity(*services_.trust, "session", folder_),
                                    WorkspaceTrustDecision::Trusted);
    PlaceHandle place = PlaceHandle::open(services_, Place::ssh_session("session", folder_));
    const std::string seconds = test::unique_sleep_seconds();
    std::optional<StdioProcess> server =
        place.start_stdio({"sh", {"-c", "sleep " + seconds + " & cat"}, "", std::nullopt});
    ASSERT_TRUE(eventually([&] { return remote_sleep_running(seconds); }, 100)) << c.name;
    c.end(server, place);
    EXPECT_TRUE(eventually([&] { return !remote_sleep_running(seconds); }, 100)) << c.name;
  }
}

}  // namespace
}  // namespace qv
