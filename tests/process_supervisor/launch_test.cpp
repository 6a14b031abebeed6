// Supervised processes on this machine and over the test sshd: output,
// exit reports, stops, caps and the trust lease's token.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "errors/app_error.h"
#include "process_supervisor/supervisor.h"
#include "ssh/session_registry.h"
#include "ssh_exec/ssh_exec.h"
#include "sshd_session.h"
#include "support/proc_files.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "workspace_trust/lease.h"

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

DevProcessSpec sh(const std::string& script, const std::string& cwd = "/") {
  return DevProcessSpec{"sh", {"-c", script}, cwd, std::nullopt};
}

class LocalLaunch : public ::testing::Test {
 protected:
  DevProcessRegistry registry_{nullptr};
  CancellationToken lease_token_;
};

TEST_F(LocalLaunch, OutputArrivesInBoundedChunksThenTheExitReport) {
  DevOutputProcess process = spawn_output_process(
      sh("head -c 20000 /dev/zero | tr '\\0' x; printf 'on stderr' >&2; exit 0"), registry_, "ws", lease_token_);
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
      spawn_output_process(sh("sleep 300 & echo $!; wait"), registry_, "ws", lease_token_);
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
  DevOutputProcess by_signal = spawn_output_process(sh("kill -TERM $$"), registry_, "ws", lease_token_);
  const DevProcessExit signalled = exit_of(by_signal.exit);
  EXPECT_EQ(signalled.code, 128 + SIGTERM);
  EXPECT_FALSE(signalled.cancelled);

  DevOutputProcess failing = spawn_output_process(sh("exit 7"), registry_, "ws", lease_token_);
  EXPECT_EQ(exit_of(failing.exit).code, 7);

  try {
    spawn_output_process(DevProcessSpec{"/nonexistent/tool", {}, "/", std::nullopt}, registry_, "ws", lease_token_);
    ADD_FAILURE() << "started";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message,
              "Não foi possível iniciar o processo de desenvolvimento \"/nonexistent/tool\": No such file or directory");
  }
  EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(LocalLaunch, OnlyAllowListedEnvironmentReachesTheChild) {
  ::setenv("QV_SUPERVISOR_SECRET", "leak", 1);
  DevOutputProcess process = spawn_output_process(DevProcessSpec{"env", {}, "/", std::nullopt}, registry_, "ws",
                                                  lease_token_);
  const Collected output = drain(process.output);
  ::unsetenv("QV_SUPERVISOR_SECRET");
  EXPECT_EQ(output.out.find("QV_SUPERVISOR_SECRET"), std::string::npos);
  EXPECT_NE(output.out.find("PATH="), std::string::npos);
}

TEST_F(LocalLaunch, WorkspaceCapRefusesAndLeavesNothingRunning) {
  for (int i = 0; i < 8; ++i) registry_.register_dev_process("ws", CancellationToken());
  test::TempDir dir;
  const auto marker = dir.path() / "ran";
  try {
    spawn_output_process(sh("sleep 1; touch '" + marker.string() + "'"), registry_, "ws", lease_token_);
    ADD_FAILURE() << "started beyond the cap";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message, "O limite de processos de desenvolvimento deste workspace foi atingido.");
  }
  EXPECT_EQ(registry_.size(), 8u);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the refused child kept running";
}

TEST_F(LocalLaunch, RevokingTheLeaseStopsItsProcesses) {
  WorkspaceTrustLease lease;
  lease.workspace_id = "ws-key";
  DevOutputProcess task = spawn_task_or_test_process(sh("sleep 300"), registry_, lease);
  DevProcessHandle server = start_stdio_server_process(DevProcessSpec{"cat", {}, "/", std::nullopt}, registry_, lease);
  EXPECT_EQ(registry_.size(), 2u);
  lease.token.cancel();
  EXPECT_TRUE(exit_of(task.exit).cancelled);
  EXPECT_TRUE(exit_of(*server.exit).cancelled);
  EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(LocalLaunch, StopWhileNobodyReadsDropsTheRest) {
  DevOutputProcess process = spawn_output_process(sh("yes"), registry_, "ws", lease_token_);
  std::this_thread::sleep_for(200ms);
  registry_.stop_dev_process(process.id);
  EXPECT_TRUE(exit_of(process.exit).cancelled);
  // The stream ends; nothing beyond its capacity was kept.
  const Collected output = drain(process.output);
  EXPECT_LE(output.chunks, kDevOutputCapacity);
}

TEST_F(LocalLaunch, StdioProcessTalksThroughItsPipes) {
  WorkspaceTrustLease lease;
  lease.workspace_id = "ws";
  DevProcessHandle handle =
      start_stdio_dev_process(DevProcessSpec{"sh", {"-c", "cat; echo done >&2"}, "/", std::nullopt}, registry_, lease);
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

// A stop wakes a read waiting on the pipe even when a process outside the
// group (here one that left it with setsid) still holds the pipe open.
TEST_F(LocalLaunch, StopWakesAReadOnAPipeHeldOpenOutsideTheGroup) {
  WorkspaceTrustLease lease;
  lease.workspace_id = "ws";
  DevProcessHandle handle = start_stdio_server_process(sh("setsid sleep 20 & echo started; exec sleep 30"), registry_, lease);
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
    client_ = test::register_sshd_session(*sessions_, server_, "session", "profile", "main");
    registry_ = create_dev_process_registry(sessions_);
  }
  void TearDown() override {
    if (client_) client_->disconnect();
  }

  DevProcessSpec remote(const std::string& script) {
    return DevProcessSpec{"sh", {"-c", script}, server_.home, std::string("session")};
  }

  test::SshdLogin server_;
  std::shared_ptr<SshSessionRegistry> sessions_;
  std::shared_ptr<SshConnection> client_;
  std::shared_ptr<DevProcessRegistry> registry_;
  CancellationToken lease_token_;
};

TEST_F(SshLaunch, StreamsStayApartAndTheStatusArrives) {
  DevOutputProcess process = spawn_output_process(remote("printf out; printf err >&2; exit 3"), *registry_, "ws",
                                                  lease_token_);
  const DevProcessExit exit = exit_of(process.exit);
  const Collected output = drain(process.output);
  EXPECT_EQ(output.out, "out");
  EXPECT_EQ(output.err, "err");
  EXPECT_EQ(exit.code, 3);
  EXPECT_FALSE(exit.error);
  EXPECT_FALSE(registry_->is_registered(process.id));
}

TEST_F(SshLaunch, SignalStopAndUnknownSession) {
  DevOutputProcess killed = spawn_output_process(remote("kill -KILL $$"), *registry_, "ws", lease_token_);
  const DevProcessExit signalled = exit_of(killed.exit);
  EXPECT_EQ(signalled.error, "O processo SSH encerrou por sinal KILL.");
  EXPECT_FALSE(signalled.code);

  DevOutputProcess sleeping = spawn_output_process(remote("sleep 20"), *registry_, "ws", lease_token_);
  EXPECT_TRUE(registry_->stop_dev_process(sleeping.id));
  const DevProcessExit stopped = exit_of(sleeping.exit);
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_FALSE(registry_->is_registered(sleeping.id));

  DevProcessSpec nowhere = remote("true");
  nowhere.ssh_session_id = "missing";
  try {
    spawn_output_process(nowhere, *registry_, "ws", lease_token_);
    ADD_FAILURE() << "started without a session";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::NotFound);
    EXPECT_EQ(error.message, "\"sessão SSH conectada\" não foi encontrado.");
  }
}

TEST_F(SshLaunch, HostileFolderAndArgumentsRunNothing) {
  const std::string marker = server_.home + "/qv-pwned";
  DevProcessSpec spec{"printf", {"%s|", "it's", "$(touch " + marker + ")"},
                      server_.home + "/none'; touch " + marker + "; '", std::string("session")};
  DevOutputProcess refused = spawn_output_process(spec, *registry_, "ws", lease_token_);
  const DevProcessExit exit = exit_of(refused.exit);
  EXPECT_NE(exit.code, 0);
  spec.cwd = server_.home;
  DevOutputProcess printed = spawn_output_process(spec, *registry_, "ws", lease_token_);
  exit_of(printed.exit);
  EXPECT_EQ(drain(printed.output).out, "it's|$(touch " + marker + ")|");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(SshLaunch, StdioOverTheChannel) {
  WorkspaceTrustLease lease;
  lease.workspace_id = "ws";
  DevProcessHandle handle = start_stdio_dev_process(remote("cat; echo bye >&2"), *registry_, lease);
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
  WorkspaceTrustLease lease;
  lease.workspace_id = "ws";
  const std::string marker = "qv-lsp-stop-" + std::to_string(::getpid());
  DevProcessHandle handle = start_stdio_server_process(
      remote("printf 'to err' >&2; head -c 5 >/dev/null; printf 'out'; exec sh -c 'sleep 30; :' " + marker), *registry_, lease);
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
  auto check = spawn_output_process(remote("pgrep -f '[q]" + marker.substr(1) + "' >/dev/null && echo running || echo gone"),
                                    *registry_, "ws", lease_token_);
  exit_of(check.exit);
  EXPECT_EQ(drain(check.output).out, "gone\n");
}

TEST_F(SshLaunch, StoppedProcessesLeaveNothingOnTheServer) {
  // The bracket keeps the shell running pgrep from matching itself.
  const auto running = [&](const std::string& seconds) {
    return ssh_exec(*sessions_, WindowProfileKey{"main", "profile"}, "pgrep -f '[s]leep " + seconds + "'", 30).exit_code == 0u;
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
  WorkspaceTrustLease lease;
  lease.workspace_id = "ws";
  const Case cases[] = {
      {"task",
       [&](const std::string& script) {
         outputs.push_back(spawn_output_process(remote(script), *registry_, "ws", lease_token_));
         return outputs.back().id;
       }},
      {"stdio server",
       [&](const std::string& script) {
         servers.push_back(start_stdio_server_process(remote(script), *registry_, lease));
         return servers.back().id;
       }},
      {"stdio with merged stderr",
       [&](const std::string& script) {
         servers.push_back(start_stdio_dev_process(remote(script), *registry_, lease));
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
