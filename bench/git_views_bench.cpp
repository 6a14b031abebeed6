// The git view commands through the dispatcher (frame, trust, git, parsing,
// JSON) beside git itself with the same arguments:
// - git_status on 100,000 tracked files and a 50,000-file ignored folder,
//   locally beside `git status`, and on an SSH target with its root cached
//   beside `ssh host git status` (over a multiplexed connection, so that
//   neither side pays for a handshake);
// - git_blame of a 10,000-line file written by 200 commits beside `git blame
//   --line-porcelain`;
// - git_history of 200 commits beside `git log -n200` with the same format,
//   alone and after the root lookup the command makes first;
// - interleaved pairs (medians of wall and CPU time, this process and its
//   git children, as counters): git_history of 100 commits beside `git log
//   -n100`, git_diff of a 2.5 MB patch beside `git diff` with the command's
//   arguments, and git_rebase_preview of 100 commits beside the `git log`
//   the plan runs, its base named by a full id and by an expression.
// - git_status on a repository of three tracked files and 1,000 to 8,000
//   untracked ones, beside git's own status command with the command's
//   arguments, in interleaved pairs (run pinned, taskset -c, for the ratio).
// Every benchmark reports milliseconds per call; the status ones also the
// snapshot's commandCount. The SSH pair needs scripts/test-services.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "git/status_snapshot.h"
#include "git_bench_app.h"
#include "json/parse.h"
#include "json/write.h"
#include "text/shell_quote.h"
#include "text/unicode.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using bench::fixture_git;
using bench::local_git_target;
using bench::run_reference_git;
using bench::timed;

constexpr int kTracked = 100'000;
constexpr int kIgnored = 50'000;
constexpr int kBlameLines = 10'000;
constexpr int kBlameCommits = 200;
constexpr int kBlockLines = kBlameLines / kBlameCommits;
// Lines of the diff fixture's file, each rewritten in the working tree: the
// patch holds every line twice, about 2.5 MB.
constexpr int kDiffLines = 25'000;

// 100,000 tracked files (one commit, one shared blob) and 50,000 files in a
// folder that .gitignore names.
void make_status_repository(const fs::path& dir) {
  bench::make_bench_folder(dir);
  fixture_git(dir, {"init", "-q", "-b", "main"});
  std::string stream = "blob\nmark :1\ndata 2\nv1\nblob\nmark :2\ndata 14\nnode_modules/\n"
                       "commit refs/heads/main\ncommitter Bench <b@x> 1700000000 +0000\ndata 4\nbase\n"
                       "M 100644 :2 .gitignore\n";
  for (int i = 0; i < kTracked; ++i) {
    stream += "M 100644 :1 src/d" + std::to_string(i / 1000) + "/file " + std::to_string(i) + ".txt\n";
  }
  stream += "\n";
  fixture_git(dir, {"fast-import", "--quiet"}, stream);
  fixture_git(dir, {"reset", "-q", "--hard", "main"});
  for (int i = 0; i < kIgnored; ++i) {
    const fs::path path = dir / "node_modules" / ("pkg" + std::to_string(i / 500)) / ("f" + std::to_string(i));
    if (i % 500 == 0) fs::create_directories(path.parent_path());
    std::ofstream(path) << "x\n";
  }
  fixture_git(dir, {"update-index", "-q", "--refresh"});
}

// big.txt of 10,000 lines; commit i rewrites lines [50 i, 50 i + 50).
void make_blame_repository(const fs::path& dir) {
  bench::make_bench_folder(dir);
  fixture_git(dir, {"init", "-q", "-b", "main"});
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
  fixture_git(dir, {"fast-import", "--quiet"}, stream);
  fixture_git(dir, {"reset", "-q", "--hard", "main"});
}

// big.txt of 25,000 committed lines, every one changed in the working tree.
void make_diff_repository(const fs::path& dir) {
  bench::make_bench_folder(dir);
  fixture_git(dir, {"init", "-q", "-b", "main"});
  const auto write = [&](const std::string& tag) {
    std::ofstream out(dir / "big.txt");
    for (int n = 0; n < kDiffLines; ++n) out << tag << " line " << n << " of the diff fixture, padded to length\n";
  };
  write("old");
  fixture_git(dir, {"add", "big.txt"});
  fixture_git(dir, {"commit", "-q", "-m", "base"});
  write("new");
}

struct Bench {
  fs::path root;
  fs::path status_repo;
  fs::path blame_repo;
  fs::path diff_repo;
  std::unique_ptr<bench::GitBenchApp> app;
  // On the test sshd, when it runs: the repository, its owner's copy.
  fs::path remote_repo;

  Bench() {
    char pattern[] = "/tmp/qv-git-views-bench-XXXXXX";
    root = fs::canonical(::mkdtemp(pattern));
    status_repo = root / "status";
    blame_repo = root / "blame";
    diff_repo = root / "diff";
    make_status_repository(status_repo);
    make_blame_repository(blame_repo);
    make_diff_repository(diff_repo);

    app = std::make_unique<bench::GitBenchApp>(root / "data");
    for (const fs::path& dir : {status_repo, blame_repo, diff_repo}) app->open_local(dir);
    if (app->server) {
      remote_repo = fs::path(app->server->home) / ("qv-git-views-bench-" + std::to_string(::getpid()));
      make_status_repository(remote_repo);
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

// Repositories of three tracked files and `untracked` untracked ones in
// folders of 100, made on first use, with an application of their own.
struct UntrackedBench {
  fs::path root;
  std::unique_ptr<bench::GitBenchApp> app;
  std::map<int, fs::path> repositories;

  UntrackedBench() {
    char pattern[] = "/tmp/qv-git-untracked-bench-XXXXXX";
    root = fs::canonical(::mkdtemp(pattern));
    app = std::make_unique<bench::GitBenchApp>(root / "data");
  }

  const fs::path& repository(int untracked) {
    auto found = repositories.find(untracked);
    if (found != repositories.end()) return found->second;
    const fs::path dir = root / ("untracked-" + std::to_string(untracked));
    bench::make_bench_folder(dir);
    fixture_git(dir, {"init", "-q", "-b", "main"});
    for (const char* name : {"README.md", "src/main.c", "src/util.c"}) {
      fs::create_directories((dir / name).parent_path());
      std::ofstream(dir / name) << name << "\n";
    }
    fixture_git(dir, {"add", "."});
    fixture_git(dir, {"commit", "-q", "-m", "base"});
    for (int i = 0; i < untracked; ++i) {
      const fs::path path = dir / "new" / ("d" + std::to_string(i / 100)) / ("file " + std::to_string(i) + ".txt");
      if (i % 100 == 0) fs::create_directories(path.parent_path());
      std::ofstream(path) << "x\n";
    }
    app->open_local(dir);
    return repositories.emplace(untracked, dir).first->second;
  }
};

UntrackedBench& untracked_fixture() {
  static UntrackedBench* instance = [] {
    auto* bench = new UntrackedBench;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(untracked_fixture().root, ignored);
    });
    return bench;
  }();
  return *instance;
}

std::vector<std::string> blame_args() { return {"blame", "--line-porcelain", "--date=iso-strict", "--", "big.txt"}; }
std::vector<std::string> history_args(int limit = 200) {
  return {"log", "-n" + std::to_string(limit), "--date=iso-strict",
          "--format=%H%x1f%h%x1f%an%x1f%ae%x1f%aI%x1f%s%x1e"};
}

void BM_GitStatusCommand(benchmark::State& state) {
  Bench& b = bench_fixture();
  // The answer is text laid out by the command; read back only to count.
  const Json snapshot = json::expand_prewritten(
      timed(state, [&] { return b.call("git_status", {{"target", local_git_target(b.status_repo)}}); }));
  state.counters["commandCount"] = snapshot["performance"]["commandCount"].get<double>();
  state.counters["entries"] = static_cast<double>(snapshot["files"].size());
}
BENCHMARK(BM_GitStatusCommand)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitStatusReference(benchmark::State& state) {
  Bench& b = bench_fixture();
  const std::size_t bytes = timed(state, [&] { return run_reference_git(b.status_repo, git_status_snapshot_args()); });
  state.counters["outputBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GitStatusReference)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitStatusUntrackedPair(benchmark::State& state) {
  UntrackedBench& b = untracked_fixture();
  const int untracked = static_cast<int>(state.range(0));
  const fs::path& repository = b.repository(untracked);
  const Json args{{"target", local_git_target(repository)}};
  b.app->call("git_status", args);  // the first call also warms git's caches
  // Ours is timed to the answer laid out as a host writes it, in pieces
  // that lend long runs of text from the answer.
  Json answer;
  std::size_t bytes = 0;
  bench::interleaved(
      state,
      [&] {
        answer = b.app->call("git_status", args);
        bytes = 0;
        for (const std::string_view piece : json::CompactPieces(answer).pieces()) bytes += piece.size();
      },
      [&] { run_reference_git(repository, git_status_snapshot_args()); });
  state.counters["answerBytes"] = static_cast<double>(bytes);
  const std::string text = json::write_compact(answer);
  const Json snapshot = json::parse(text);
  if (snapshot["files"].size() != static_cast<std::size_t>(untracked)) state.SkipWithError("wrong number of entries");
  state.counters["entries"] = static_cast<double>(snapshot["files"].size());
  // The last call's own figures: where its time went.
  for (const char* figure : {"totalMs", "discoveryMs", "statusMs", "metadataMs"}) {
    state.counters[figure] = snapshot["performance"][figure].get<double>();
  }
}
BENCHMARK(BM_GitStatusUntrackedPair)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

void BM_GitStatusCommandSsh(benchmark::State& state) {
  Bench& b = bench_fixture();
  if (!b.app->server) return state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
  const Json target = {{"kind", "ssh"}, {"profileId", "bench"}, {"path", b.remote_repo.string()}};
  b.call("git_status", {{"target", target}});  // detects and caches the root
  const Json snapshot = json::expand_prewritten(timed(state, [&] { return b.call("git_status", {{"target", target}}); }));
  state.counters["commandCount"] = snapshot["performance"]["commandCount"].get<double>();
}
BENCHMARK(BM_GitStatusCommandSsh)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitStatusReferenceSsh(benchmark::State& state) {
  Bench& b = bench_fixture();
  if (!b.app->server) return state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
  std::string line = "cd -- " + text::shell_quote(b.remote_repo.string()) + " && git";
  for (const std::string& arg : git_status_snapshot_args()) line += " " + text::shell_quote(arg);
  const ProcessSpec spec = b.app->ssh_line(line);
  (void)run_and_capture(spec, std::chrono::minutes(1));  // opens the master connection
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
    return b.call("git_blame", {{"target", local_git_target(b.blame_repo)}, {"relativePath", "big.txt"}});
  });
  state.counters["lines"] = static_cast<double>(blame["lines"].size());
  state.counters["truncated"] = blame["truncated"].get<bool>() ? 1 : 0;
}
BENCHMARK(BM_GitBlameCommand)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitBlameReference(benchmark::State& state) {
  Bench& b = bench_fixture();
  const std::size_t bytes = timed(state, [&] { return run_reference_git(b.blame_repo, blame_args()); });
  state.counters["outputBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GitBlameReference)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GitHistoryCommand(benchmark::State& state) {
  Bench& b = bench_fixture();
  const Json history =
      timed(state, [&] { return b.call("git_history", {{"target", local_git_target(b.blame_repo)}, {"limit", 200}}); });
  state.counters["entries"] = static_cast<double>(history.size());
}
BENCHMARK(BM_GitHistoryCommand)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_GitHistoryReference(benchmark::State& state) {
  Bench& b = bench_fixture();
  timed(state, [&] { return run_reference_git(b.blame_repo, history_args()); });
}
BENCHMARK(BM_GitHistoryReference)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The command first asks git where the repository starts (one more process,
// whose start-up dominates at this size); git doing the same two steps.
void BM_GitHistoryReferenceWithRootLookup(benchmark::State& state) {
  Bench& b = bench_fixture();
  timed(state, [&] {
    run_reference_git(b.blame_repo, {"rev-parse", "--show-toplevel", "--path-format=absolute", "--absolute-git-dir",
                           "--git-common-dir"});
    return run_reference_git(b.blame_repo, history_args());
  });
}
BENCHMARK(BM_GitHistoryReferenceWithRootLookup)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_GitHistory100Pair(benchmark::State& state) {
  Bench& b = bench_fixture();
  const Json args{{"target", local_git_target(b.blame_repo)}, {"limit", 100}};
  std::size_t entries = 0;
  bench::interleaved(
      state, [&] { entries = b.call("git_history", args).size(); },
      [&] { run_reference_git(b.blame_repo, history_args(100)); });
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_GitHistory100Pair)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_GitDiffPair(benchmark::State& state) {
  Bench& b = bench_fixture();
  const Json args{{"target", local_git_target(b.diff_repo)},
                  {"relativePath", "big.txt"},
                  {"staged", false},
                  {"untracked", false}};
  std::size_t patch_bytes = 0;
  bench::interleaved(
      state, [&] { patch_bytes = b.call("git_diff", args)["patch"].get_ref<const std::string&>().size(); },
      [&] {
        run_reference_git(b.diff_repo, {"-c", "color.ui=false", "diff", "--no-ext-diff", "--no-textconv",
                                        "--find-renames", "--", "big.txt"});
      });
  state.counters["patchBytes"] = static_cast<double>(patch_bytes);
}
BENCHMARK(BM_GitDiffPair)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The blame fixture's 200 commits: the plan of its newest 100, its base named
// by its full id (which the repository's files confirm at a glance) or by an
// expression only git resolves.
void rebase_preview_pair(benchmark::State& state, bool by_expression) {
  Bench& b = bench_fixture();
  const std::string base = std::string(text::trim_white_space(fixture_git(b.blame_repo, {"rev-parse", "main~100"})));
  const std::string head = std::string(text::trim_white_space(fixture_git(b.blame_repo, {"rev-parse", "main"})));
  const Json args{{"target", local_git_target(b.blame_repo)}, {"revision", by_expression ? "main~100" : base}};
  std::size_t commits = 0;
  bench::interleaved(
      state, [&] { commits = b.call("git_rebase_preview", args)["commits"].size(); },
      [&] {
        run_reference_git(b.blame_repo, {"log", "--reverse", "--topo-order", "-101", "--format=%H%x00%P%x00%s",
                                         base + ".." + head, "--"});
      });
  state.counters["commits"] = static_cast<double>(commits);
}

void BM_GitRebasePreviewPair(benchmark::State& state) { rebase_preview_pair(state, false); }
BENCHMARK(BM_GitRebasePreviewPair)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_GitRebasePreviewExpressionPair(benchmark::State& state) { rebase_preview_pair(state, true); }
BENCHMARK(BM_GitRebasePreviewExpressionPair)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
