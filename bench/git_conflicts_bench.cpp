// The commit gate and the conflict panel through the dispatcher beside git
// itself:
// - git_commit_preflight over 2,000 staged files that all hold a marker line
//   (the full scan), locally beside `git diff --cached --check`, and on an
//   SSH target beside the same command through `ssh host` (multiplexed, so
//   neither side pays for a handshake);
// - git_conflict_state with 500 conflicted files beside `git status
//   --porcelain=v2 -z`;
// - git_commit of 2,000 staged files beside `git commit`;
// - the first two again as interleaved pairs (medians of wall and CPU time,
//   this process and its git children, as counters).
// Each command benchmark also reports how many git processes one call
// starts (counted in a separate, untimed call through a counting `git` found
// first on PATH; over SSH from the "ssh.exec" spans). The SSH pair needs
// scripts/test-services.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "git_bench_app.h"
#include "json/write.h"
#include "performance/performance.h"
#include "text/shell_quote.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using bench::fixture_git;
using bench::local_git_target;
using bench::run_reference_git;
using bench::timed;
using Clock = std::chrono::steady_clock;

constexpr int kStagedFiles = 2'000;
constexpr int kConflicts = 500;

std::string file_name(int i) { return "src/d" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt"; }

// A repository with one commit and 2,000 new files staged; each file holds
// `body(i)`.
void make_staged_repository(const fs::path& dir, const std::function<std::string(int)>& body) {
  bench::make_bench_folder(dir);
  fixture_git(dir, {"init", "-q", "-b", "main"});
  std::ofstream(dir / "README") << "bench\n";
  fixture_git(dir, {"add", "README"});
  fixture_git(dir, {"commit", "-q", "-m", "base"});
  for (int i = 0; i < kStagedFiles; ++i) {
    const fs::path path = dir / file_name(i);
    if (i % 100 == 0) fs::create_directories(path.parent_path());
    std::ofstream(path) << body(i);
  }
  fixture_git(dir, {"add", "-A"});
}

// Forty lines of text and one marker line.
std::string marked_file(int i) {
  std::string text;
  for (int line = 0; line < 40; ++line) text += "line " + std::to_string(line) + " of file " + std::to_string(i) + "\n";
  return text + "=======\n";
}

// A merge stopped with 500 files changed on both sides.
void make_conflict_repository(const fs::path& dir) {
  bench::make_bench_folder(dir);
  fixture_git(dir, {"init", "-q", "-b", "main"});
  auto write_all = [&](const std::string& side) {
    for (int i = 0; i < kConflicts; ++i) {
      const fs::path path = dir / file_name(i);
      if (i % 100 == 0) fs::create_directories(path.parent_path());
      std::ofstream(path) << "head\n" << side << " " << i << "\ntail\n";
    }
    fixture_git(dir, {"add", "-A"});
    fixture_git(dir, {"commit", "-q", "-m", side});
  };
  write_all("base");
  fixture_git(dir, {"checkout", "-q", "-b", "feature"});
  write_all("feature");
  fixture_git(dir, {"checkout", "-q", "main"});
  write_all("main");
  fixture_git(dir, {"merge", "-q", "feature"}, {}, /*may_fail=*/true);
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
  fs::path root;
  fs::path staged_repo;
  fs::path conflict_repo;
  fs::path counting_dir;
  fs::path counting_log;
  std::unique_ptr<bench::GitBenchApp> app;
  fs::path remote_repo;

  Bench() {
    char pattern[] = "/tmp/qv-git-conflicts-bench-XXXXXX";
    root = fs::canonical(::mkdtemp(pattern));
    staged_repo = root / "staged";
    conflict_repo = root / "conflicts";
    make_staged_repository(staged_repo, marked_file);
    make_conflict_repository(conflict_repo);
    counting_log = root / "git-runs";
    counting_dir = make_counting_git(root / "counting-bin", counting_log);

    app = std::make_unique<bench::GitBenchApp>(root / "data");
    for (const fs::path& dir : {staged_repo, conflict_repo}) app->open_local(dir);
    if (app->server) {
      remote_repo = fs::path(app->server->home) / ("qv-git-conflicts-bench-" + std::to_string(::getpid()));
      make_staged_repository(remote_repo, marked_file);
      app->hand_over(remote_repo);
    }
  }

  // The fixture lives to the end of the run (see bench_fixture).
  void remove_folders() const {
    std::error_code ignored;
    if (!remote_repo.empty()) fs::remove_all(remote_repo, ignored);
    fs::remove_all(root, ignored);
  }

  Json call(const std::string& command, Json args) { return app->call(command, std::move(args)); }

  // The git processes `body` starts, through the counting git.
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
};

Bench& bench_fixture() {
  // Kept for the whole run; its folders are removed at exit.
  static Bench* instance = [] {
    auto* bench = new Bench;
    std::atexit([] { bench_fixture().remove_folders(); });
    return bench;
  }();
  return *instance;
}

std::uint64_t span_count(std::string_view name) {
  for (const SpanStats& stats : bench_fixture().app->app->state->get<PerformanceRecorder>()->snapshot()) {
    if (stats.span == name) return stats.count;
  }
  return 0;
}

void BM_GitCommitPreflightCommand(benchmark::State& state) {
  Bench& b = bench_fixture();
  const Json args{{"target", local_git_target(b.staged_repo)}};
  const Json preflight = timed(state, [&] { return b.call("git_commit_preflight", args); });
  state.counters["markers"] = static_cast<double>(preflight["markers"].size());
  state.counters["gitProcesses"] = b.git_runs([&] { b.call("git_commit_preflight", args); });
}
BENCHMARK(BM_GitCommitPreflightCommand)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitCommitPreflightReference(benchmark::State& state) {
  Bench& b = bench_fixture();
  timed(state, [&] { return run_reference_git(b.staged_repo, {"diff", "--cached", "--check"}, true); });
}
BENCHMARK(BM_GitCommitPreflightReference)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitCommitPreflightCommandSsh(benchmark::State& state) {
  Bench& b = bench_fixture();
  if (!b.app->server) return state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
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
  if (!b.app->server) return state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
  const ProcessSpec spec =
      b.app->ssh_line("cd -- " + text::shell_quote(b.remote_repo.string()) + " && git diff --cached --check");
  (void)run_and_capture(spec, std::chrono::minutes(1));  // opens the master connection
  timed(state, [&] {
    auto output = run_and_capture(spec, std::chrono::minutes(1));
    if (!output) throw std::runtime_error("ssh git diff falhou");
    return output->stdout_bytes.size();
  });
}
BENCHMARK(BM_GitCommitPreflightReferenceSsh)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitConflictStateCommand(benchmark::State& state) {
  Bench& b = bench_fixture();
  const Json args{{"target", local_git_target(b.conflict_repo)}};
  const Json conflict_state = timed(state, [&] { return b.call("git_conflict_state", args); });
  state.counters["conflicts"] = static_cast<double>(conflict_state["conflicts"].size());
  state.counters["gitProcesses"] = b.git_runs([&] { b.call("git_conflict_state", args); });
}
BENCHMARK(BM_GitConflictStateCommand)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitConflictStateReference(benchmark::State& state) {
  Bench& b = bench_fixture();
  timed(state, [&] { return run_reference_git(b.conflict_repo, {"status", "--porcelain=v2", "-z"}); });
}
BENCHMARK(BM_GitConflictStateReference)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitCommitPreflightPair(benchmark::State& state) {
  Bench& b = bench_fixture();
  const Json args{{"target", local_git_target(b.staged_repo)}};
  std::size_t markers = 0;
  bench::interleaved(
      state, [&] { markers = b.call("git_commit_preflight", args)["markers"].size(); },
      [&] { run_reference_git(b.staged_repo, {"diff", "--cached", "--check"}, true); });
  state.counters["markers"] = static_cast<double>(markers);
  state.counters["gitProcesses"] = b.git_runs([&] { b.call("git_commit_preflight", args); });
}
BENCHMARK(BM_GitCommitPreflightPair)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_GitConflictStatePair(benchmark::State& state) {
  Bench& b = bench_fixture();
  const Json args{{"target", local_git_target(b.conflict_repo)}};
  std::size_t conflicts = 0;
  bench::interleaved(
      state, [&] { conflicts = b.call("git_conflict_state", args)["conflicts"].size(); },
      [&] { run_reference_git(b.conflict_repo, {"status", "--porcelain=v2", "-z"}); });
  state.counters["conflicts"] = static_cast<double>(conflicts);
  state.counters["gitProcesses"] = b.git_runs([&] { b.call("git_conflict_state", args); });
}
BENCHMARK(BM_GitConflictStatePair)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Each iteration commits 2,000 staged files, without markers, in a
// repository made for it beforehand (untimed) and removed afterwards.
fs::path fresh_commit_repository(Bench& b, int round) {
  const fs::path dir = b.root / ("commit-" + std::to_string(round));
  make_staged_repository(dir, [](int i) { return "content of file " + std::to_string(i) + "\n"; });
  b.app->open_local(dir);
  return dir;
}

void BM_GitCommitCommand(benchmark::State& state) {
  Bench& b = bench_fixture();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = fresh_commit_repository(b, round++);
    const Json target = local_git_target(dir);
    const Json status = json::expand_prewritten(b.call("git_status", {{"target", target}}));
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
    run_reference_git(dir, {"commit", "--no-gpg-sign", "-m", "bench"});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}
BENCHMARK(BM_GitCommitReference)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
