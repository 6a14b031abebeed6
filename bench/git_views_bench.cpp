// The git view commands through the dispatcher (frame, trust, git, parsing,
// JSON) beside git itself with the same arguments:
// - git_status on 100,000 tracked files and a 50,000-file ignored folder,
//   locally beside `git status`, and on an SSH target with its root cached
//   beside `ssh host git status` (over a multiplexed connection, so that
//   neither side pays for a handshake);
// - git_blame of a 10,000-line file written by 200 commits beside `git blame
//   --line-porcelain`;
// - git_history of 200 commits beside `git log -n200` with the same format,
//   alone and after the root lookup the command makes first.
// Every benchmark reports milliseconds per call; the status ones also the
// snapshot's commandCount. The SSH pair needs scripts/test-services.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench_session.h"
#include "commands/git/git_commands.h"
#include "git/local_runner.h"
#include "git/status_snapshot.h"
#include "json/json.h"
#include "local/local_paths.h"
#include "openssh_reference.h"
#include "platform/fake_host.h"
#include "runtime/process.h"
#include "shell/app.h"
#include "shell/dispatcher.h"
#include "state/app_state.h"
#include "text/shell_quote.h"
#include "workspace_trust/store.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;

constexpr int kTracked = 100'000;
constexpr int kIgnored = 50'000;
constexpr int kBlameLines = 10'000;
constexpr int kBlameCommits = 200;
constexpr int kBlockLines = kBlameLines / kBlameCommits;
// The session bench_session.h registers: window "main", profile "bench".
const char* const kSessionId = "bench-session";

std::vector<std::string> fixture_env() {
  return {"GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=Bench", "GIT_AUTHOR_EMAIL=bench@example.invalid",
          "GIT_COMMITTER_NAME=Bench", "GIT_COMMITTER_EMAIL=bench@example.invalid"};
}

void git(const fs::path& dir, const std::vector<std::string>& args, const std::string& input = {}) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.cwd = dir;
  spec.stdin_mode = input.empty() ? StdinMode::Null : StdinMode::Pipe;
  for (const std::string& entry : fixture_env()) {
    const std::size_t equals = entry.find('=');
    spec.extra_env[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  SpawnResult<Process> process = Process::spawn(spec);
  if (!process) throw std::runtime_error("git não iniciou");
  if (!input.empty()) {
    process->write_stdin(input);
    process->close_stdin();
  }
  const ProcessOutput output = process->capture(std::chrono::minutes(10));
  if (output.exit_code != 0) throw std::runtime_error("git falhou: " + output.stderr_bytes);
}

void make_folder(const fs::path& dir) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

// 100,000 tracked files (one commit, one shared blob) and 50,000 files in a
// folder that .gitignore names.
void make_status_repository(const fs::path& dir) {
  make_folder(dir);
  git(dir, {"init", "-q", "-b", "main"});
  std::string stream = "blob\nmark :1\ndata 2\nv1\nblob\nmark :2\ndata 14\nnode_modules/\n"
                       "commit refs/heads/main\ncommitter Bench <b@x> 1700000000 +0000\ndata 4\nbase\n"
                       "M 100644 :2 .gitignore\n";
  for (int i = 0; i < kTracked; ++i) {
    stream += "M 100644 :1 src/d" + std::to_string(i / 1000) + "/file " + std::to_string(i) + ".txt\n";
  }
  stream += "\n";
  git(dir, {"fast-import", "--quiet"}, stream);
  git(dir, {"reset", "-q", "--hard", "main"});
  for (int i = 0; i < kIgnored; ++i) {
    const fs::path path = dir / "node_modules" / ("pkg" + std::to_string(i / 500)) / ("f" + std::to_string(i));
    if (i % 500 == 0) fs::create_directories(path.parent_path());
    std::ofstream(path) << "x\n";
  }
  git(dir, {"update-index", "-q", "--refresh"});
}

// big.txt of 10,000 lines; commit i rewrites lines [50 i, 50 i + 50).
void make_blame_repository(const fs::path& dir) {
  make_folder(dir);
  git(dir, {"init", "-q", "-b", "main"});
  std::vector<std::string> lines(kBlameLines, "v0");
  std::string stream;
  for (int commit = 0; commit < kBlameCommits; ++commit) {
    for (int n = commit * kBlockLines; n < (commit + 1) * kBlockLines; ++n) {
      lines[n] = "c" + std::to_string(commit) + " l" + std::to_string(n);
    }
    std::string content;
    for (const std::string& line : lines) content += line + "\n";
    const std::string who = "A" + std::to_string(commit % 5);
    stream += "commit refs/heads/main\nauthor " + who + " <" + who + "@x> " + std::to_string(1700000000 + commit) +
              " +0000\ncommitter " + who + " <" + who + "@x> " + std::to_string(1700000000 + commit) +
              " +0000\ndata " + std::to_string(std::to_string(commit).size() + 2) + "\nc" + std::to_string(commit) +
              "\n";
    stream += "M 100644 inline big.txt\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
  }
  git(dir, {"fast-import", "--quiet"}, stream);
  git(dir, {"reset", "-q", "--hard", "main"});
}

struct Bench {
  FakeHost host;
  std::unique_ptr<App> app;
  fs::path root;
  fs::path status_repo;
  fs::path blame_repo;
  // On the test sshd, when it runs: the repository, its owner's copy.
  std::optional<test::SshTestServer> server;
  fs::path remote_repo;
  fs::path control_dir;

  Bench() {
    char pattern[] = "/tmp/qv-git-views-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    status_repo = fs::canonical(root) / "status";
    blame_repo = fs::canonical(root) / "blame";
    make_status_repository(status_repo);
    make_blame_repository(blame_repo);

    CommandTable table;
    register_git_commands(table);
    app = std::make_unique<App>(host, std::move(table));
    app->state = std::make_shared<AppState>(load_app_state(root / "data"));
    for (const fs::path& dir : {status_repo, blame_repo}) {
      authorize_local_root(*app->state->local->roots, dir.string());
      trust(WorkspaceDescriptor::local(dir.string()));
    }

    if (std::getenv("QV_TEST_SSH_PORT")) {
      server = test::ssh_test_server();
      remote_repo = fs::path(server->home) / ("qv-git-views-bench-" + std::to_string(::getpid()));
      make_status_repository(remote_repo);
      ProcessSpec chown{"chown", {"-R", server->user + ":", remote_repo.string()}};
      if (!run_and_capture(chown, std::chrono::minutes(5))) throw std::runtime_error("chown falhou");
      bench::add_bench_session(*app->state->ssh_sessions, *server);
      trust(WorkspaceDescriptor::ssh(kSessionId, remote_repo.string()));
      control_dir = root / "ssh-control";
      fs::create_directories(control_dir);
    }
  }

  ~Bench() {
    std::error_code ignored;
    if (!remote_repo.empty()) fs::remove_all(remote_repo, ignored);
    fs::remove_all(root, ignored);
  }

  void trust(const WorkspaceDescriptor& descriptor) {
    WorkspaceTrustStore& store = *app->state->workspace_trust;
    record_workspace_trust_decision(store, resolve_workspace_identity(store, descriptor),
                                    WorkspaceTrustDecision::Trusted);
  }

  Json call(const std::string& command, Json args) {
    std::promise<std::pair<bool, Json>> answer;
    dispatch_invoke(*app, Invocation{command, std::move(args), "main"},
                    [&answer](bool ok, Json value) { answer.set_value({ok, std::move(value)}); });
    auto [ok, value] = answer.get_future().get();
    if (!ok) throw std::runtime_error(command + " falhou: " + value.dump());
    return value;
  }

  // `ssh host <line>` through a master connection kept open between calls.
  ProcessSpec ssh_line(const std::string& line) const {
    ProcessSpec spec = bench::ssh_command(*server, {line});
    spec.args.insert(spec.args.begin(), {"-o", "ControlMaster=auto", "-o",
                                         "ControlPath=" + (control_dir / "%C").string(), "-o", "ControlPersist=120"});
    return spec;
  }
};

Bench& bench_fixture() {
  static Bench* instance = new Bench;
  return *instance;
}

Json local_target(const fs::path& dir) { return Json{{"kind", "local"}, {"root", dir.string()}}; }

// Runs `body` once per iteration, timing it; returns the last result.
template <class F>
auto timed(benchmark::State& state, F&& body) {
  decltype(body()) last{};
  for (auto _ : state) {
    const auto start = Clock::now();
    last = body();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return last;
}

// git itself, in the folder, with the runner's own environment.
std::size_t run_git(const fs::path& dir, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.env = local_git_environment(args);
  spec.cwd = dir;
  auto output = run_and_capture(spec, std::chrono::minutes(2));
  if (!output || output->exit_code != 0) throw std::runtime_error("git falhou");
  return output->stdout_bytes.size();
}

std::vector<std::string> blame_args() { return {"blame", "--line-porcelain", "--date=iso-strict", "--", "big.txt"}; }
std::vector<std::string> history_args() {
  return {"log", "-n200", "--date=iso-strict", "--format=%H%x1f%h%x1f%an%x1f%ae%x1f%aI%x1f%s%x1e"};
}

void BM_GitStatusCommand(benchmark::State& state) {
  Bench& b = bench_fixture();
  const Json snapshot = timed(state, [&] { return b.call("git_status", {{"target", local_target(b.status_repo)}}); });
  state.counters["commandCount"] = snapshot["performance"]["commandCount"].get<double>();
  state.counters["entries"] = static_cast<double>(snapshot["files"].size());
}
BENCHMARK(BM_GitStatusCommand)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitStatusReference(benchmark::State& state) {
  Bench& b = bench_fixture();
  const std::size_t bytes = timed(state, [&] { return run_git(b.status_repo, git_status_snapshot_args()); });
  state.counters["outputBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GitStatusReference)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitStatusCommandSsh(benchmark::State& state) {
  Bench& b = bench_fixture();
  if (!b.server) return state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
  const Json target = {{"kind", "ssh"}, {"profileId", "bench"}, {"path", b.remote_repo.string()}};
  b.call("git_status", {{"target", target}});  // detects and caches the root
  const Json snapshot = timed(state, [&] { return b.call("git_status", {{"target", target}}); });
  state.counters["commandCount"] = snapshot["performance"]["commandCount"].get<double>();
}
BENCHMARK(BM_GitStatusCommandSsh)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitStatusReferenceSsh(benchmark::State& state) {
  Bench& b = bench_fixture();
  if (!b.server) return state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
  std::string line = "cd -- " + text::shell_quote(b.remote_repo.string()) + " && git";
  for (const std::string& arg : git_status_snapshot_args()) line += " " + text::shell_quote(arg);
  const ProcessSpec spec = b.ssh_line(line);
  run_and_capture(spec, std::chrono::minutes(1));  // opens the master connection
  const std::size_t bytes = timed(state, [&] {
    auto output = run_and_capture(spec, std::chrono::minutes(1));
    if (!output || output->exit_code != 0) throw std::runtime_error("ssh git status falhou");
    return output->stdout_bytes.size();
  });
  state.counters["outputBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GitStatusReferenceSsh)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitBlameCommand(benchmark::State& state) {
  Bench& b = bench_fixture();
  const Json blame = timed(state, [&] {
    return b.call("git_blame", {{"target", local_target(b.blame_repo)}, {"relativePath", "big.txt"}});
  });
  state.counters["lines"] = static_cast<double>(blame["lines"].size());
  state.counters["truncated"] = blame["truncated"].get<bool>() ? 1 : 0;
}
BENCHMARK(BM_GitBlameCommand)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitBlameReference(benchmark::State& state) {
  Bench& b = bench_fixture();
  const std::size_t bytes = timed(state, [&] { return run_git(b.blame_repo, blame_args()); });
  state.counters["outputBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GitBlameReference)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitHistoryCommand(benchmark::State& state) {
  Bench& b = bench_fixture();
  const Json history =
      timed(state, [&] { return b.call("git_history", {{"target", local_target(b.blame_repo)}, {"limit", 200}}); });
  state.counters["entries"] = static_cast<double>(history.size());
}
BENCHMARK(BM_GitHistoryCommand)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_GitHistoryReference(benchmark::State& state) {
  Bench& b = bench_fixture();
  timed(state, [&] { return run_git(b.blame_repo, history_args()); });
}
BENCHMARK(BM_GitHistoryReference)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The command first asks git where the repository starts (one more process,
// whose start-up dominates at this size); git doing the same two steps.
void BM_GitHistoryReferenceWithRootLookup(benchmark::State& state) {
  Bench& b = bench_fixture();
  timed(state, [&] {
    run_git(b.blame_repo, {"rev-parse", "--show-toplevel", "--path-format=absolute", "--absolute-git-dir",
                           "--git-common-dir"});
    return run_git(b.blame_repo, history_args());
  });
}
BENCHMARK(BM_GitHistoryReferenceWithRootLookup)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
