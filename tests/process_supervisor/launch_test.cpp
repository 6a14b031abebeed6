// Supervised processes on this machine and over the test sshd: output,
// exit reports, stops, caps and the trust lease's token.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include "errors/app_error.h"
#include "performance/performance.h"
#include "place/handle.h"
#include "process_supervisor/supervisor.h"
#include "ssh/session_registry.h"
#include "place/process.h"
#include "sshd_session.h"
#include "support/proc_files.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "workspace_trust/identity.h"
#include "workspace_trust/lease.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

struct Collected {
  std::string out;
  std::string err;
  std::size_t chunks = 0;
  std::size_t largest = 0;
};

Collected drain(DevOutputReceiver& output) {
  Collected collected;
  while (std::optional<DevProcessOutput> chunk = output.recv_for(20s)) {
    ++collected.chunks;
    collected.largest = std::max(collected.largest, chunk->bytes.size());
    (chunk->stream == DevProcessStream::Stdout ? collected.out : collected.err) += chunk->bytes;
  }
  return collected;
}

DevProcessExit exit_of(DevExitReceiver& exit) {
  std::optional<DevProcessExit> report = exit.wait_for(20s);
  EXPECT_TRUE(report.has_value()) << "no exit report";
  return report.value_or(DevProcessExit{"(nada)", std::nullopt, false});
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const char state = line[line.rfind(')') + 2];
  return state != 'Z' && state != 'X';
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

PlaceCommand sh(const std::string& script) { return PlaceCommand{"sh", {"-c", script}, "", std::nullopt}; }

PlaceCommand program(const std::string& name) { return PlaceCommand{name, {}, "", std::nullopt}; }

std::shared_ptr<WorkspaceTrustStore> trust_store(const test::TempDir& dir) {
  return std::make_shared<WorkspaceTrustStore>(dir / "workspace_trust.json", std::nullopt, TrustDecisionMap{});
}

// Processes run in a trusted folder of this machine.
class LocalLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::canonical(dir_.path()) / "work";
    std::filesystem::create_directories(root_);
    services_.trust = trust_store(dir_);
    record_workspace_trust_decision(*services_.trust, resolve_local_workspace_identity(root_.string()),
                                    WorkspaceTrustDecision::Trusted);
    place_.emplace(PlaceHandle::open(services_, Place::local(root_.string())));
  }

  const std::string& workspace() const { return place_->lease().workspace_id; }

  test::TempDir dir_;
  std::filesystem::path root_;
  PlaceServices services_;
  std::optional<PlaceHandle> place_;
  DevProcessRegistry registry_{nullptr};
};

TEST_F(LocalLaunch, OutputArrivesInBoundedChunksThenTheExitReport) {
  DevOutputProcess process = spawn_task_or_test_process(
      *place_, sh("head -c 20000 /dev/zero | tr '\\0' x; printf 'on stderr' >&2; exit 0"), registry_);
  EXPECT_EQ(process.id.size(), 36u);
  const Collected output = drain(process.output);
  EXPECT_EQ(output.out, std::string(20000, 'x'));
  EXPECT_EQ(output.err, "on stderr");
  EXPECT_LE(output.largest, kDevOutputReadBytes);
  const DevProcessExit exit = exit_of(process.exit);
  EXPECT_EQ(exit.code, 0);
  EXPECT_FALSE(exit.error);
  EXPECT_FALSE(exit.cancelled);
  EXPECT_FALSE(registry_.is_registered(process.id));
}

TEST_F(LocalLaunch, StopKillsTheWholeGroupAndReportsCancelled) {
  DevOutputProcess process =
      spawn_task_or_test_process(*place_, sh("sleep 300 & echo $!; wait"), registry_);
  std::optional<DevProcessOutput> first = process.output.recv_for(10s);
  ASSERT_TRUE(first);
  const pid_t grandchild = std::stoi(first->bytes);
  ASSERT_TRUE(process_alive(grandchild));

  EXPECT_TRUE(registry_.stop_dev_process(process.id));
  const DevProcessExit exit = exit_of(process.exit);
  EXPECT_EQ(exit.code, 1);
  EXPECT_TRUE(exit.cancelled);
  // The entry is gone before the report is received.
  EXPECT_FALSE(registry_.is_registered(process.id));
  EXPECT_FALSE(registry_.stop_dev_process(process.id));
  EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
}

TEST_F(LocalLaunch, ExitCodesAndStartFailures) {
  DevOutputProcess by_signal = spawn_task_or_test_process(*place_, sh("kill -TERM $$"), registry_);
  const DevProcessExit signalled = exit_of(by_signal.exit);
  EXPECT_EQ(signalled.code, 128 + SIGTERM);
  EXPECT_FALSE(signalled.cancelled);

  DevOutputProcess failing = spawn_task_or_test_process(*place_, sh("exit 7"), registry_);
  EXPECT_EQ(exit_of(failing.exit).code, 7);

  // A task's input is the null device: one that reads it ends by itself.
  DevOutputProcess reading = spawn_task_or_test_process(*place_, program("cat"), registry_);
  EXPECT_EQ(exit_of(reading.exit).code, 0);

  const std::function<void()> launches[] = {
      [&] { spawn_task_or_test_process(*place_, program("/nonexistent/tool"), registry_); },
      [&] { start_stdio_server_process(*place_, program("/nonexistent/tool"), registry_); },
      [&] { start_stdio_dev_process(*place_, program("/nonexistent/tool"), registry_); },
  };
  for (const auto& launch : launches) {
    try {
      launch();
      ADD_FAILURE() << "started";
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind, AppErrorKind::Validation);
      EXPECT_EQ(error.message,
                "Não foi possível iniciar o processo de desenvolvimento \"/nonexistent/tool\": No such file or "
                "directory");
    }
  }
  EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(LocalLaunch, OnlyAllowListedEnvironmentReachesTheChild) {
  ::setenv("QV_SUPERVISOR_SECRET", "leak", 1);
  DevOutputProcess process = spawn_task_or_test_process(*place_, program("env"), registry_);
  const Collected output = drain(process.output);
  ::unsetenv("QV_SUPERVISOR_SECRET");
  EXPECT_EQ(output.out.find("QV_SUPERVISOR_SECRET"), std::string::npos);
  EXPECT_NE(output.out.find("PATH="), std::string::npos);
}

TEST_F(LocalLaunch, WorkspaceCapRefusesAndLeavesNothingRunning) {
  for (int i = 0; i < 8; ++i) registry_.register_dev_process(workspace(), CancellationToken());
  // A spawn returns once the child runs its program, so a child started for
  // the refused call is in the process table by the time the refusal comes,
  // unless it was stopped and reaped before it.
  const std::string seconds = test::unique_sleep_seconds();
  try {
    spawn_task_or_test_process(*place_, sh("exec sleep " + seconds), registry_);
    ADD_FAILURE() << "started beyond the cap";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message, "O limite de processos de desenvolvimento deste workspace foi atingido.");
  }
  EXPECT_EQ(registry_.size(), 8u);
  EXPECT_EQ(test::processes_mentioning(seconds), std::vector<std::string>()) << "the refused child kept running";
}

TEST_F(LocalLaunch, RevokingTheLeaseStopsItsProcesses) {
  DevOutputProcess task = spawn_task_or_test_process(*place_, sh("sleep 300"), registry_);
  DevProcessHandle server = start_stdio_server_process(*place_, program("cat"), registry_);
  EXPECT_EQ(registry_.size(), 2u);
  place_->lease().token.cancel();
  EXPECT_TRUE(exit_of(task.exit).cancelled);
  EXPECT_TRUE(exit_of(*server.exit).cancelled);
  EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(LocalLaunch, StopWhileNobodyReadsDropsTheRest) {
  DevOutputProcess process = spawn_task_or_test_process(*place_, sh("yes"), registry_);
  // The stream fills up and its reader waits for room before the stop.
  ASSERT_TRUE(eventually([&] { return process.output.is_backed_up(); }));
  registry_.stop_dev_process(process.id);
  EXPECT_TRUE(exit_of(process.exit).cancelled);
  // The stream ends; nothing beyond its capacity was kept.
  const Collected output = drain(process.output);
  EXPECT_LE(output.chunks, kDevOutputCapacity);
}

TEST_F(LocalLaunch, StdioProcessTalksThroughItsPipes) {
  DevProcessHandle handle = start_stdio_dev_process(*place_, sh("cat; echo done >&2"), registry_);
  EXPECT_EQ(handle.transport, ProcessTransport::Local);
  handle.stdin_writer->write_all("ping\n");
  handle.stdin_writer->close();
  std::string out;
  char buffer[64];
  while (std::size_t n = handle.stdout_reader->read(buffer)) out.append(buffer, n);
  EXPECT_EQ(out, "ping\n");
  ASSERT_TRUE(handle.stderr_reader);
  std::string err;
  while (std::size_t n = handle.stderr_reader->read(buffer)) err.append(buffer, n);
  EXPECT_EQ(err, "done\n");
  EXPECT_EQ(exit_of(*handle.exit).code, 0);
  EXPECT_EQ(registry_.size(), 0u);
}

// What the child wrote before its stop is still read, then the end.
TEST_F(LocalLaunch, AStopStillReadsWhatTheChildWroteBefore) {
  DevProcessHandle handle =
      start_stdio_server_process(*place_, sh("printf 'last words'; printf ready >&2; exec sleep 30"), registry_);
  ASSERT_TRUE(handle.stderr_reader);
  char buffer[64];
  std::string err;
  while (err != "ready") {
    const std::size_t n = handle.stderr_reader->read(buffer);
    ASSERT_NE(n, 0u);
    err.append(buffer, n);
  }
  // Standard output was written first, and nobody has read it yet.
  EXPECT_TRUE(registry_.stop_dev_process(handle.id));
  EXPECT_TRUE(exit_of(*handle.exit).cancelled);
  std::string out;
  while (std::size_t n = handle.stdout_reader->read(buffer)) out.append(buffer, n);
  EXPECT_EQ(out, "last words");
}

// The caller's handle going away ends only its pipes: the child runs on
// under its watcher, which reports its own end.
TEST_F(LocalLaunch, DroppingTheHandleLeavesTheChildToItsWatcher) {
  test::TempDir dir;
  const auto marker = dir.path() / "went on";
  DevProcessHandle handle =
      start_stdio_server_process(*place_, sh("read line; sleep 0.2; touch '" + marker.string() + "'; exit 5"), registry_);
  DevExitReceiver exit = std::move(*handle.exit);
  handle = DevProcessHandle();
  const DevProcessExit report = exit_of(exit);
  EXPECT_EQ(report.code, 5);
  EXPECT_FALSE(report.cancelled);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// A caller done with the input drops the writer, which ends it for the
// child as closing it does.
TEST_F(LocalLaunch, DroppingTheWriterEndsTheChildsInput) {
  DevProcessHandle handle = start_stdio_dev_process(*place_, sh("cat; echo ended"), registry_);
  handle.stdin_writer.reset();
  const std::optional<DevProcessExit> report = handle.exit->wait_for(10s);
  // A child still waiting for its input is stopped, so that the read below ends.
  if (!report) handle.cancel.cancel();
  ASSERT_TRUE(report) << "the child still waits for its input";
  EXPECT_EQ(report->code, 0);
  std::string out;
  char buffer[64];
  while (std::size_t n = handle.stdout_reader->read(buffer)) out.append(buffer, n);
  EXPECT_EQ(out, "ended\n");
}

// Writes to a child that went away fail as a pipe's writes do, which callers
// turn into their I/O errors.
TEST_F(LocalLaunch, WritesAfterTheEndFailAsPipeErrors) {
  DevProcessHandle handle = start_stdio_dev_process(*place_, program("true"), registry_);
  EXPECT_EQ(exit_of(*handle.exit).code, 0);
  const auto error_of = [&](const std::function<void()>& write) {
    try {
      write();
    } catch (const std::system_error& error) {
      return error.code().value();
    }
    return 0;
  };
  EXPECT_EQ(error_of([&] { handle.stdin_writer->write_all(std::string(1 << 16, 'x')); }), EPIPE);
  handle.stdin_writer->close();
  EXPECT_EQ(error_of([&] { handle.stdin_writer->write_all("x"); }), EBADF);
}

// A stop wakes a read waiting on the pipe even when a process outside the
// group (here one that left it with setsid) still holds the pipe open.
TEST_F(LocalLaunch, StopWakesAReadOnAPipeHeldOpenOutsideTheGroup) {
  DevProcessHandle handle =
      start_stdio_server_process(*place_, sh("setsid sleep 20 & echo started; exec sleep 30"), registry_);
  char buffer[64];
  std::string out;
  while (out.find('\n') == std::string::npos) {
    const std::size_t n = handle.stdout_reader->read(buffer);
    ASSERT_NE(n, 0u);
    out.append(buffer, n);
  }
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    handle.cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(handle.stdout_reader->read(buffer), 0u);
  ASSERT_TRUE(handle.stderr_reader);
  EXPECT_EQ(handle.stderr_reader->read(buffer), 0u);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(eventually([&] { return registry_.size() == 0; }));
}

class SshLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
    server_ = test::sshd_login();
    sessions_ = create_ssh_session_registry(nullptr, std::make_shared<PerformanceRecorder>());
    // A place on the server uses the session's SFTP client for its files.
    client_ = test::register_sshd_sftp_session(*sessions_, server_, "session", "profile", "main");
    registry_ = create_dev_process_registry(sessions_);
    services_.trust = trust_store(dir_);
    services_.trust->set_ssh_identity_resolver(sessions_->identity_resolver());
    services_.sessions = sessions_;
    record_workspace_trust_decision(*services_.trust,
                                    resolve_ssh_workspace_identity(*services_.trust, "session", server_.home),
                                    WorkspaceTrustDecision::Trusted);
    place_.emplace(PlaceHandle::open(services_, Place::ssh_session("session", server_.home)));
  }
  void TearDown() override {
    if (client_) client_->disconnect();
  }

  PlaceCommand remote(const std::string& script) { return sh(script); }

  test::TempDir dir_;
  test::SshdLogin server_;
  std::shared_ptr<SshSessionRegistry> sessions_;
  std::shared_ptr<SshConnection> client_;
  std::shared_ptr<DevProcessRegistry> registry_;
  PlaceServices services_;
  std::optional<PlaceHandle> place_;
};

TEST_F(SshLaunch, StreamsStayApartAndTheStatusArrives) {
  DevOutputProcess process = spawn_task_or_test_process(*place_, remote("printf out; printf err >&2; exit 3"), *registry_);
  const DevProcessExit exit = exit_of(process.exit);
  const Collected output = drain(process.output);
  EXPECT_EQ(output.out, "out");
  EXPECT_EQ(output.err, "err");
  EXPECT_EQ(exit.code, 3);
  EXPECT_FALSE(exit.error);
  EXPECT_FALSE(registry_->is_registered(process.id));
}

TEST_F(SshLaunch, SignalStopAndUnknownSession) {
  DevOutputProcess killed = spawn_task_or_test_process(*place_, remote("kill -KILL $$"), *registry_);
  const DevProcessExit signalled = exit_of(killed.exit);
  EXPECT_EQ(signalled.error, "O processo SSH encerrou por sinal KILL.");
  EXPECT_FALSE(signalled.code);

  DevOutputProcess sleeping = spawn_task_or_test_process(*place_, remote("sleep 20"), *registry_);
  EXPECT_TRUE(registry_->stop_dev_process(sleeping.id));
  const DevProcessExit stopped = exit_of(sleeping.exit);
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_FALSE(registry_->is_registered(sleeping.id));

  // A session that went away: its place is refused before anything starts.
  try {
    PlaceHandle::open(services_, Place::ssh_session("missing", server_.home));
    ADD_FAILURE() << "opened without a session";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::NotFound);
    EXPECT_EQ(error.message, "\"sessão SSH\" não foi encontrado.");
  }
}

TEST_F(SshLaunch, HostileFolderAndArgumentsRunNothing) {
  const std::string marker = server_.home + "/qv-pwned";
  PlaceCommand spec{"printf", {"%s|", "it's", "$(touch " + marker + ")"}, server_.home + "/none'; touch " + marker + "; '",
                    std::nullopt};
  DevOutputProcess refused = spawn_task_or_test_process(*place_, spec, *registry_);
  const DevProcessExit exit = exit_of(refused.exit);
  EXPECT_NE(exit.code, 0);
  spec.cwd = server_.home;
  DevOutputProcess printed = spawn_task_or_test_process(*place_, spec, *registry_);
  exit_of(printed.exit);
  EXPECT_EQ(drain(printed.output).out, "it's|$(touch " + marker + ")|");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(SshLaunch, StdioOverTheChannel) {
  DevProcessHandle handle = start_stdio_dev_process(*place_, remote("cat; echo bye >&2"), *registry_);
  EXPECT_EQ(handle.transport, ProcessTransport::Ssh);
  EXPECT_FALSE(handle.exit);
  EXPECT_FALSE(handle.stderr_reader);
  handle.stdin_writer->write_all("ping\n");
  handle.stdin_writer->close();
  std::string out;
  char buffer[64];
  while (std::size_t n = handle.stdout_reader->read(buffer)) out.append(buffer, n);
  // Merged: stderr comes through stdout.
  EXPECT_EQ(out, "ping\nbye\n");
  EXPECT_TRUE(registry_->is_registered(handle.id));
  registry_->forget_dev_process(handle.id);
  EXPECT_EQ(registry_->size(), 0u);
}

// A server process over SSH: its standard error arrives on a reader of its
// own, never inside the framed output, and a stop wakes the blocked read and
// ends the remote process group.
TEST_F(SshLaunch, ServerProcessKeepsStderrApartAndStops) {
  const std::string marker = "qv-lsp-stop-" + std::to_string(::getpid());
  DevProcessHandle handle = start_stdio_server_process(
      *place_, remote("printf 'to err' >&2; head -c 5 >/dev/null; printf 'out'; exec sh -c 'sleep 30; :' " + marker),
      *registry_);
  EXPECT_EQ(handle.transport, ProcessTransport::Ssh);
  ASSERT_TRUE(handle.stderr_reader);
  handle.stdin_writer->write_all("hello");
  char buffer[64];
  std::string out;
  while (out.size() < 3) {
    const std::size_t n = handle.stdout_reader->read(buffer);
    ASSERT_NE(n, 0u);
    out.append(buffer, n);
  }
  EXPECT_EQ(out, "out");
  std::string err;
  while (err.size() < 6) {
    const std::size_t n = handle.stderr_reader->read(buffer);
    ASSERT_NE(n, 0u);
    err.append(buffer, n);
  }
  EXPECT_EQ(err, "to err");

  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    handle.cancel.cancel();
  });
  EXPECT_EQ(handle.stdout_reader->read(buffer), 0u);
  stopper.join();
  registry_->forget_dev_process(handle.id);
  handle = DevProcessHandle();
  // The remote group is gone: nothing runs the marked shell any more (its
  // name is the marker, and `; :` keeps it from handing over to sleep).
  // The bracket keeps the pattern from matching the checking shell itself.
  auto check = spawn_task_or_test_process(
      *place_, remote("pgrep -f '[q]" + marker.substr(1) + "' >/dev/null && echo running || echo gone"), *registry_);
  exit_of(check.exit);
  EXPECT_EQ(drain(check.output).out, "gone\n");
}

TEST_F(SshLaunch, StoppedProcessesLeaveNothingOnTheServer) {
  // The bracket keeps the shell running pgrep from matching itself.
  const auto running = [&](const std::string& seconds) {
    PlaceRunOptions options;
    options.timeout = 30s;
    return run_remote_line(*sessions_, "session", "pgrep -f '[s]leep " + seconds + "'", options).exit_code == 0;
  };
  const auto within = [](const std::function<bool()>& done) {
    for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(20ms);
    return done();
  };
  struct Case {
    const char* name;
    // Starts `script` and returns the id to stop.
    std::function<std::string(const std::string& script)> start;
  };
  std::vector<DevOutputProcess> outputs;
  std::vector<DevProcessHandle> servers;
  const Case cases[] = {
      {"task",
       [&](const std::string& script) {
         outputs.push_back(spawn_task_or_test_process(*place_, remote(script), *registry_));
         return outputs.back().id;
       }},
      {"stdio server",
       [&](const std::string& script) {
         servers.push_back(start_stdio_server_process(*place_, remote(script), *registry_));
         return servers.back().id;
       }},
      {"stdio with merged stderr",
       [&](const std::string& script) {
         servers.push_back(start_stdio_dev_process(*place_, remote(script), *registry_));
         return servers.back().id;
       }},
  };
  for (const Case& c : cases) {
    const std::string seconds = test::unique_sleep_seconds();
    const std::string id = c.start("sleep " + seconds + " & sleep " + seconds + "; wait");
    ASSERT_TRUE(within([&] { return running(seconds); })) << c.name;
    EXPECT_TRUE(registry_->stop_dev_process(id)) << c.name;
    EXPECT_TRUE(within([&] { return !running(seconds); })) << c.name;
  }
}

}  // namespace
}  // namespace qv
