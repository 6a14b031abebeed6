// The porcelain status parser beside git itself, on a repository with 100,000
// entries: 50,000 modified tracked files and 50,000 untracked ones. The
// parser must stay a small fraction of the `git status --porcelain=v2 -z` run
// whose output it reads; compare BM_ParsePorcelainStatus with BM_GitStatus.
// The BM_EncodeSyntheticStatus ones show what writing the answer costs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "git/local_runner.h"
#include "git/status.h"
#include "json/decode.h"
#include "json/write.h"
#include "runtime/process.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

constexpr int kTracked = 50'000;
constexpr int kUntracked = 50'000;
const std::vector<std::string> kStatusArgs{"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"};

std::string file_name(const char* prefix, int i) {
  return std::string(prefix) + std::to_string(i / 1000) + "/file " + std::to_string(i) + ".txt";
}

void git(const fs::path& dir, const std::vector<std::string>& args, const std::string& input = {}) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.cwd = dir;
  spec.stdin_mode = input.empty() ? StdinMode::Null : StdinMode::Pipe;
  spec.extra_env = {{"GIT_CONFIG_NOSYSTEM", "1"},         {"HOME", dir.string()},
                    {"GIT_AUTHOR_NAME", "Bench"},         {"GIT_AUTHOR_EMAIL", "bench@example.invalid"},
                    {"GIT_COMMITTER_NAME", "Bench"},      {"GIT_COMMITTER_EMAIL", "bench@example.invalid"},
                    {"GIT_AUTHOR_DATE", "1700000000 +0000"}, {"GIT_COMMITTER_DATE", "1700000000 +0000"}};
  SpawnResult<Process> process = Process::spawn(spec);
  if (!process) throw std::runtime_error("git não iniciou");
  if (!input.empty()) {
    process->write_stdin(input);
    process->close_stdin();
  }
  const ProcessOutput output = process->capture(std::chrono::minutes(5));
  if (output.exit_code != 0) throw std::runtime_error("git falhou: " + output.stderr_bytes);
}

struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/qv-git-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    git(dir, {"init", "-q", "-b", "main"});
    // One commit holding every tracked file, all sharing one blob.
    std::string stream = "blob\nmark :1\ndata 2\nv1\ncommit refs/heads/main\ncommitter Bench <b@x> 1700000000 +0000\n"
                         "data 4\nbase\n";
    for (int i = 0; i < kTracked; ++i) stream += "M 100644 :1 " + file_name("tracked/", i) + "\n";
    stream += "\n";
    git(dir, {"fast-import", "--quiet"}, stream);
    git(dir, {"reset", "-q", "--hard", "main"});
    for (int i = 0; i < kTracked; ++i) std::ofstream(dir / file_name("tracked/", i)) << "v2 changed\n";
    for (int i = 0; i < kUntracked; ++i) {
      const fs::path path = dir / file_name("untracked/", i);
      if (i % 1000 == 0) fs::create_directories(path.parent_path());
      std::ofstream(path) << "new\n";
    }
    executor = std::make_unique<LocalGitExecutor>(fs::canonical(dir));
    output = run_git_status();
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // git itself, output uncapped: the parser's input and the reference time.
  std::string run_git_status() const {
    ProcessSpec spec;
    spec.program = "git";
    spec.args = kStatusArgs;
    spec.cwd = dir;
    spec.extra_env = {{"LC_ALL", "C"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", dir.string()}};
    auto out = run_and_capture(spec, std::chrono::minutes(2));
    if (!out || out->exit_code != 0) throw std::runtime_error("git status falhou");
    return std::move(out->stdout_bytes);
  }

  fs::path dir;
  std::unique_ptr<LocalGitExecutor> executor;
  std::string output;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_ParsePorcelainStatus(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t files = 0;
  for (auto _ : state) {
    GitStatusSnapshot snapshot = parse_porcelain_v2_status(*f.executor, f.output);
    files = snapshot.files.size();
    benchmark::DoNotOptimize(snapshot);
  }
  if (files != static_cast<std::size_t>(kTracked + kUntracked)) state.SkipWithError("contagem de entradas errada");
  state.counters["entries"] = static_cast<double>(files);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.output.size()));
}
BENCHMARK(BM_ParsePorcelainStatus)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same shape of output without a repository on disk: the parser alone,
// repeatable on any machine.
void BM_ParseSyntheticStatus(benchmark::State& state) {
  static const std::string output = [] {
    const std::string oid(40, 'a');
    std::string out;
    auto record = [&out](std::string_view a, std::string_view b = {}) {
      out.append(a).append(b).push_back('\0');
    };
    record("# branch.oid ", oid);
    record("# branch.head main");
    const std::string prefix = "1 .M N... 100644 100644 100644 " + oid + " " + oid + " ";
    for (int i = 0; i < kTracked; ++i) record(prefix, file_name("tracked/", i));
    for (int i = 0; i < kUntracked; ++i) record("? ", file_name("untracked/", i));
    return out;
  }();
  const LocalGitExecutor executor("/tmp/qv-git-bench-synthetic");
  for (auto _ : state) {
    GitStatusSnapshot snapshot = parse_porcelain_v2_status(executor, output);
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_ParseSyntheticStatus)->Unit(benchmark::kMillisecond);

// 50,000 untracked entries' snapshot written as an answer: straight into
// text by the codec (as git_status answers), or as the codec's tree, alone
// or written out after.
enum class Answer { Text, Tree, TreeWritten };

void encode_synthetic_status(benchmark::State& state, Answer answer) {
  std::string output;
  for (int i = 0; i < kUntracked; ++i) output.append("? ").append(file_name("untracked/", i)).push_back('\0');
  const LocalGitExecutor executor("/tmp/qv-git-bench-synthetic");
  const GitStatusSnapshot snapshot = parse_porcelain_v2_status(executor, output);
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (answer == Answer::Text) {
      std::string text;
      json::append_text(text, snapshot);
      bytes = text.size();
      benchmark::DoNotOptimize(text);
    } else {
      const Json tree = json::encode(snapshot);
      if (answer == Answer::TreeWritten) bytes = json::write_compact(tree).size();
      benchmark::DoNotOptimize(tree);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_EncodeSyntheticStatusText(benchmark::State& state) { encode_synthetic_status(state, Answer::Text); }
BENCHMARK(BM_EncodeSyntheticStatusText)->Unit(benchmark::kMillisecond);

void BM_EncodeSyntheticStatusTree(benchmark::State& state) { encode_synthetic_status(state, Answer::Tree); }
BENCHMARK(BM_EncodeSyntheticStatusTree)->Unit(benchmark::kMillisecond);

void BM_EncodeSyntheticStatusTreeWritten(benchmark::State& state) {
  encode_synthetic_status(state, Answer::TreeWritten);
}
BENCHMARK(BM_EncodeSyntheticStatusTreeWritten)->Unit(benchmark::kMillisecond);

void BM_GitStatus(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.run_git_status());
  state.counters["outputBytes"] = static_cast<double>(f.output.size());
}
BENCHMARK(BM_GitStatus)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same status through the local runner: its output is capped at 4 MiB
// (the rest is drained and dropped), so this shows the runner's own cost.
void BM_LocalRunnerStatus(benchmark::State& state) {
  Fixture& f = fixture();
  bool truncated = false;
  for (auto _ : state) {
    CommandOutput out = f.executor->run(kStatusArgs, kGitRemoteCommandWait);
    truncated = out.truncated;
    benchmark::DoNotOptimize(out);
  }
  state.counters["truncated"] = truncated ? 1 : 0;
}
BENCHMARK(BM_LocalRunnerStatus)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
