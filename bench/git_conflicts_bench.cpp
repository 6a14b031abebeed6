// The commit gate and the conflict panel through the dispatcher beside git
// itself:
// - git_commit_preflight over 2,000 staged files that all hold a marker line
//   (the full scan), locally beside `git diff --cached --check`, and on an
//   SSH target beside the same command through `ssh host` (multiplexed, so
//   neither side pays for a handshake);
// - git_conflict_state with 500 conflicted files beside `git status
//   --porcelain=v2 -z`;
// - git_commit of 2,000 staged files beside `git commit`.
// Each command benchmark also reports how many git processes one call
// starts (counted in a separate, untimed call through a counting `git` found
// first on PATH; over SSH from the "ssh.exec" spans). The SSH pair needs
// scripts/test-services.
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
#include "json/json.h"
#include "local/local_paths.h"
#include "openssh_reference.h"
#include "performance/performance.h"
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

constexpr int kStagedFiles = 2'000;
constexpr int kConflicts = 500;
const char* const kSessionId = "bench-session";

std::map<std::string, std::string> fixture_env() {
  return {{"GIT_CONFIG_NOSYSTEM", "1"},           {"GIT_AUTHOR_NAME", "Bench"},
          {"GIT_AUTHOR_EMAIL", "b@example.invalid"}, {"GIT_COMMITTER_NAME", "Bench"},
          {"GIT_COMMITTER_EMAIL", "b@example.invalid"}};
}

std::string git(const fs::path& dir, const std::vector<std::string>& args, const std::string& input = {}) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.cwd = dir;
  spec.stdin_mode = input.empty() ? StdinMode::Null : StdinMode::Pipe;
  spec.extra_env = fixture_env();
  SpawnResult<Process> process = Process::spawn(spec);
  if (!process) throw std::runtime_error("git não iniciou");
  if (!input.empty()) {
    process->write_stdin(input);
    process->close_stdin();
  }
  const ProcessOutput output = process->capture(std::chrono::minutes(10));
  if (output.exit_code != 0 && !(args.size() > 0 && args[0] == "merge")) {
    throw std::runtime_error("git falhou: " + output.stderr_bytes);
  }
  return output.stdout_bytes;
}

void make_folder(const fs::path& dir) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

std::string file_name(int i) { return "src/d" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt"; }

// One commit, then 2,000 new files staged, each with text and one marker line.
void make_staged_repository(const fs::path& dir) {
  make_folder(dir);
  git(dir, {"init", "-q", "-b", "main"});
  git(dir, {"config", "user.name", "Bench"});
  git(dir, {"config", "user.email", "b@example.invalid"});
  std::ofstream(dir / "README") << "bench\n";
  git(dir, {"add", "README"});
  git(dir, {"commit", "-q", "-m", "base"});
  for (int i = 0; i < kStagedFiles; ++i) {
    const fs::path path = dir / file_name(i);
    if (i % 100 == 0) fs::create_directories(path.parent_path());
    std::ofstream out(path);
    for (int line = 0; line < 40; ++line) out << "line " << line << " of file " << i << "\n";
    out << "=======\n";
  }
  git(dir, {"add", "-A"});
}

// A merge stopped with 500 files changed on both sides.
void make_conflict_repository(const fs::path& dir) {
  make_folder(dir);
  git(dir, {"init", "-q", "-b", "main"});
  auto write_all = [&](const std::string& side) {
    for (int i = 0; i < kConflicts; ++i) {
      const fs::path path = dir / file_name(i);
      if (i % 100 == 0) fs::create_directories(path.parent_path());
      std::ofstream(path) << "head\n" << side << " " << i << "\ntail\n";
    }
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", side});
  };
  write_all("base");
  git(dir, {"checkout", "-q", "-b", "feature"});
  write_all("feature");
  git(dir, {"checkout", "-q", "main"});
  write_all("main");
  git(dir, {"merge", "-q", "feature"});
}

// A `git` first on PATH that counts its runs in `log` and runs the real one.
fs::path make_counting_git(const fs::path& dir, const fs::path& log) {
  fs::create_directories(dir);
  const fs::path script = dir / "git";
  std::ofstream(script) << "#!/bin/sh\necho x >> '" << log.string() << "'\nexec /usr/bin/git \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  return dir;
}

struct Bench {
  FakeHost host;
  std::unique_ptr<App> app;
  fs::path root;
  fs::path staged_repo;
  fs::path conflict_repo;
  fs::path counting_dir;
  fs::path counting_log;
  std::optional<test::SshTestServer> server;
  fs::path remote_repo;
  fs::path control_dir;

  Bench() {
    char pattern[] = "/tmp/qv-git-conflicts-bench-XXXXXX";
    root = fs::canonical(::mkdtemp(pattern));
    staged_repo = root / "staged";
    conflict_repo = root / "conflicts";
    make_staged_repository(staged_repo);
    make_conflict_repository(conflict_repo);
    counting_log = root / "git-runs";
    counting_dir = make_counting_git(root / "counting-bin", counting_log);

    CommandTable table;
    register_git_commands(table);
    app = std::make_unique<App>(host, std::move(table));
    app->state = std::make_shared<AppState>(load_app_state(root / "data"));
    for (const fs::path& dir : {staged_repo, conflict_repo}) {
      authorize_local_root(*app->state->local->roots, dir.string());
      trust(WorkspaceDescriptor::local(dir.string()));
    }
    if (std::getenv("QV_TEST_SSH_PORT")) {
      server = test::ssh_test_server();
      remote_repo = fs::path(server->home) / ("qv-git-conflicts-bench-" + std::to_string(::getpid()));
      make_staged_repository(remote_repo);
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

  std::pair<bool, Json> try_call(const std::string& command, Json args) {
    std::promise<std::pair<bool, Json>> answer;
    dispatch_invoke(*app, Invocation{command, std::move(args), "main"},
                    [&answer](bool ok, Json value) { answer.set_value({ok, std::move(value)}); });
    return answer.get_future().get();
  }

  Json call(const std::string& command, Json args) {
    auto [ok, value] = try_call(command, std::move(args));
    if (!ok) throw std::runtime_error(command + " falhou: " + value.dump());
    return value;
  }

  // The git processes one call starts, through the counting git.
  double git_runs(const std::function<void()>& body) {
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (counting_dir.string() + ":" + path).c_str(), 1);
    std::error_code ignored;
    fs::remove(counting_log, ignored);
    body();
    ::setenv("PATH", path.c_str(), 1);
    std::ifstream in(counting_log);
    std::string line;
    double count = 0;
    while (std::getline(in, line)) ++count;
    return count;
  }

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

std::size_t run_git(const fs::path& dir, const std::vector<std::string>& args, bool any_exit = false) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.env = local_git_environment(args);
  spec.cwd = dir;
  auto output = run_and_capture(spec, std::chrono::minutes(2));
  if (!output || (!any_exit && output->exit_code != 0)) throw std::runtime_error("git falhou");
  return output->stdout_bytes.size();
}

std::uint64_t span_count(std::string_view name) {
  for (const SpanStats& stats : snapshot_performance_spans()) {
    if (stats.span == name) return stats.count;
  }
  return 0;
}

void BM_GitCommitPreflightCommand(benchmark::State& state) {
  Bench& b = bench_fixture();
  const Json args{{"target", local_target(b.staged_repo)}};
  const Json preflight = timed(state, [&] { return b.call("git_commit_preflight", args); });
  state.counters["markers"] = static_cast<double>(preflight["markers"].size());
  state.counters["gitProcesses"] = b.git_runs([&] { b.call("git_commit_preflight", args); });
}
BENCHMARK(BM_GitCommitPreflightCommand)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitCommitPreflightReference(benchmark::State& state) {
  Bench& b = bench_fixture();
  timed(state, [&] { return run_git(b.staged_repo, {"diff", "--cached", "--check"}, true); });
}
BENCHMARK(BM_GitCommitPreflightReference)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitCommitPreflightCommandSsh(benchmark::State& state) {
  Bench& b = bench_fixture();
  if (!b.server) return state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
  const Json target = {{"kind", "ssh"}, {"profileId", "bench"}, {"path", b.remote_repo.string()}};
  b.call("git_status", {{"target", target}});  // detects and caches the root
  const Json preflight = timed(state, [&] { return b.call("git_commit_preflight", {{"target", target}}); });
  state.counters["markers"] = static_cast<double>(preflight["markers"].size());
  const std::uint64_t before = span_count("ssh.exec");
  b.call("git_commit_preflight", {{"target", target}});
  state.counters["gitProcesses"] = static_cast<double>(span_count("ssh.exec") - before);
}
BENCHMARK(BM_GitCommitPreflightCommandSsh)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitCommitPreflightReferenceSsh(benchmark::State& state) {
  Bench& b = bench_fixture();
  if (!b.server) return state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
  const ProcessSpec spec =
      b.ssh_line("cd -- " + text::shell_quote(b.remote_repo.string()) + " && git diff --cached --check");
  run_and_capture(spec, std::chrono::minutes(1));  // opens the master connection
  timed(state, [&] {
    auto output = run_and_capture(spec, std::chrono::minutes(1));
    if (!output) throw std::runtime_error("ssh git diff falhou");
    return output->stdout_bytes.size();
  });
}
BENCHMARK(BM_GitCommitPreflightReferenceSsh)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitConflictStateCommand(benchmark::State& state) {
  Bench& b = bench_fixture();
  const Json args{{"target", local_target(b.conflict_repo)}};
  const Json conflict_state = timed(state, [&] { return b.call("git_conflict_state", args); });
  state.counters["conflicts"] = static_cast<double>(conflict_state["conflicts"].size());
  state.counters["gitProcesses"] = b.git_runs([&] { b.call("git_conflict_state", args); });
}
BENCHMARK(BM_GitConflictStateCommand)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitConflictStateReference(benchmark::State& state) {
  Bench& b = bench_fixture();
  timed(state, [&] { return run_git(b.conflict_repo, {"status", "--porcelain=v2", "-z"}); });
}
BENCHMARK(BM_GitConflictStateReference)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Each iteration commits 2,000 staged files, without markers, in a
// repository made for it beforehand (untimed) and removed afterwards.
fs::path fresh_commit_repository(Bench& b, int round) {
  const fs::path dir = b.root / ("commit-" + std::to_string(round));
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  git(dir, {"config", "user.name", "Bench"});
  git(dir, {"config", "user.email", "b@example.invalid"});
  std::ofstream(dir / "README") << "bench\n";
  git(dir, {"add", "README"});
  git(dir, {"commit", "-q", "-m", "base"});
  for (int i = 0; i < kStagedFiles; ++i) {
    const fs::path path = dir / file_name(i);
    if (i % 100 == 0) fs::create_directories(path.parent_path());
    std::ofstream(path) << "content of file " << i << "\n";
  }
  git(dir, {"add", "-A"});
  authorize_local_root(*b.app->state->local->roots, dir.string());
  b.trust(WorkspaceDescriptor::local(dir.string()));
  return dir;
}

void BM_GitCommitCommand(benchmark::State& state) {
  Bench& b = bench_fixture();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = fresh_commit_repository(b, round++);
    const Json target = local_target(dir);
    const Json status = b.call("git_status", {{"target", target}});
    const Json args{{"target", target},
                    {"message", "bench"},
                    {"expectedState",
                     {{"root", status["root"]}, {"branch", status["branch"]}, {"head", status["head"]},
                      {"upstream", status["upstream"]}}}};
    state.ResumeTiming();
    const auto start = Clock::now();
    b.call("git_commit", args);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}
BENCHMARK(BM_GitCommitCommand)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_GitCommitReference(benchmark::State& state) {
  Bench& b = bench_fixture();
  int round = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = fresh_commit_repository(b, round++);
    state.ResumeTiming();
    const auto start = Clock::now();
    run_git(dir, {"commit", "--no-gpg-sign", "-m", "bench"});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}
BENCHMARK(BM_GitCommitReference)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
