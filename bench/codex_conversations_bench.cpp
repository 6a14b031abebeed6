// Conversations beside what they wrap: a message with a preamble and ten
// attachments sent to a program that answers at once, against the bare
// "turn/start" request of the same input; and the undoing of a 2,000-file
// turn (a checked then real reverse apply through git) against running
// `git apply --reverse --check` and `git apply --reverse` directly.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codex/account.h"
#include "codex/codex_manager.h"
#include "codex/connection.h"
#include "codex/conversations.h"
#include "codex/history_store.h"
#include "codex/preambles.h"
#include "codex/preferences.h"
#include "json/json.h"
#include "json/write.h"
#include "runtime/process.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAttachments = 10;
constexpr int kRevertFiles = 2000;

std::filesystem::path scratch() {
  static const std::filesystem::path dir = [] {
    char pattern[] = "/tmp/codex-conversations-bench-XXXXXX";
    return std::filesystem::path(::mkdtemp(pattern));
  }();
  return dir;
}

void report_percentiles(benchmark::State& state, std::vector<double>& samples_us) {
  if (samples_us.empty()) return;
  std::sort(samples_us.begin(), samples_us.end());
  state.counters["p50_us"] = samples_us[samples_us.size() / 2];
  state.counters["p99_us"] = samples_us[samples_us.size() * 99 / 100];
}

CodexPreferences preferences() { return {"gpt-x", "high", std::nullopt, "ask", std::nullopt, std::nullopt}; }

// A manager whose program answers at once, a signed-in account with the
// conversation in its library, and the conversation owned by "main".
std::shared_ptr<CodexManager> answering_manager() {
  Json scenario = Json::object();
  scenario["methods"]["account/read"] =
      Json{{"result", Json{{"account", Json{{"type", "chatgpt"}, {"email", "bench@example.com"}}}}}};
  scenario["methods"]["turn/start"] = Json{{"result", Json{{"turn", Json{{"id", "u-1"}}}}}};
  ::setenv("FAKE_CODEX_SCENARIO", json::write_compact(scenario).c_str(), 1);
  const auto data = scratch() / ("data-" + std::to_string(::getpid()));
  CodexManager::Handles handles;
  handles.workspace_trust = load_workspace_trust_store(data);
  auto manager = create_codex_manager(data, handles);
  CodexManager::Locations locations;
  locations.override_path = std::filesystem::path(QV_CODEX_FAKE_SERVER);
  locations.override_present = true;
  locations.shipped_version = "0.159.2";
  manager->set_locations(locations);
  const std::string account = ensure_codex_account(*select_codex_runtime(*manager));
  manager->history->record_thread(account, "t-1", "Cliente de API", std::nullopt, "/", std::nullopt);
  record_codex_conversation_owner(*manager, "t-1", "main", std::nullopt, false);
  return manager;
}

std::vector<std::string> attachments() {
  std::vector<std::string> paths;
  for (int i = 0; i < kAttachments; ++i) {
    const auto path = scratch() / (std::to_string(i) + (i % 2 == 0 ? ".png" : ".txt"));
    std::ofstream(path) << "x";
    paths.push_back(path.string());
  }
  return paths;
}

void BM_SendMessage(benchmark::State& state) {
  const auto manager = answering_manager();
  CodexSendMessage send;
  send.thread_id = "t-1";
  send.message = "Explique a requisição salva de login";
  send.attachment_paths = attachments();
  send.context.workspace = "/";
  send.context.application_context = "api-client";
  send.preferences = preferences();
  send.user_intent_id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  send.origin = "manual";
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string turn = send_codex_message(manager, "main", send, nullptr);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    finish_codex_turn(*manager, "t-1", turn);
  }
  report_percentiles(state, samples);
}
BENCHMARK(BM_SendMessage)->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_BareTurnRequest(benchmark::State& state) {
  const auto manager = answering_manager();
  const auto connection = select_codex_runtime(*manager);
  const std::string text = assemble_codex_message_text(std::string(codex_api_client_preamble()),
                                                       "Explique a requisição salva de login", std::nullopt);
  Json params = Json::object();
  params["input"] = build_codex_turn_input(text, attachments());
  params["summary"] = "auto";
  params["threadId"] = "t-1";
  apply_turn_preference_overrides(params, preferences());
  CodexTurnRequest request;
  request.method = "turn/start";
  request.params = &params;
  request.user_intent_id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  request.thread_id = "t-1";
  request.config = CodexTurnConfig{"gpt-x", "high", std::nullopt, std::nullopt, std::nullopt};
  request.origin = "manual";
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    const CodexTurnOutcome outcome = send_codex_turn_request(*connection, request);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    benchmark::DoNotOptimize(outcome.result);
  }
  report_percentiles(state, samples);
}
BENCHMARK(BM_BareTurnRequest)->Unit(benchmark::kMicrosecond)->Iterations(300);

// The part of a send that is the library's save of the turn (the whole file
// written again and flushed), for reading the two above.
void BM_LibrarySaveOfATurn(benchmark::State& state) {
  const auto manager = answering_manager();
  const std::string account = ensure_codex_account(*select_codex_runtime(*manager));
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    manager->history->note_turn(account, "t-1", "Explique a requisição salva de login");
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_percentiles(state, samples);
}
BENCHMARK(BM_LibrarySaveOfATurn)->Unit(benchmark::kMicrosecond)->Iterations(300);

// ---- revert ----

void git(const std::filesystem::path& folder, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = {"-C", folder.string()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.extra_env = {{"LC_ALL", "C"},
                    {"GIT_AUTHOR_NAME", "b"},
                    {"GIT_AUTHOR_EMAIL", "b@e"},
                    {"GIT_COMMITTER_NAME", "b"},
                    {"GIT_COMMITTER_EMAIL", "b@e"}};
  auto run = run_and_capture(spec, std::chrono::minutes(5));
  if (!run.ok() || run->exit_code != 0) std::abort();
}

struct RevertRepo {
  std::filesystem::path folder;
  std::filesystem::path diff_file;
  std::string diff;
};

// A repository of 2,000 files, each changed on one line by "the turn".
const RevertRepo& revert_repo() {
  static const RevertRepo repo = [] {
    RevertRepo made;
    made.folder = scratch() / "repo";
    std::filesystem::create_directories(made.folder / "src");
    git(made.folder, {"init", "-q"});
    for (int i = 0; i < kRevertFiles; ++i) {
      std::ofstream(made.folder / "src" / ("f" + std::to_string(i) + ".txt")) << "linha 1\nlinha 2\nlinha 3\n";
    }
    git(made.folder, {"add", "."});
    git(made.folder, {"commit", "-qm", "base"});
    for (int i = 0; i < kRevertFiles; ++i) {
      std::ofstream(made.folder / "src" / ("f" + std::to_string(i) + ".txt")) << "linha 1\nmudou\nlinha 3\n";
    }
    ProcessSpec spec;
    spec.program = "git";
    spec.args = {"-C", made.folder.string(), "diff"};
    made.diff = run_and_capture(spec, std::chrono::minutes(1))->stdout_bytes;
    made.diff_file = scratch() / "turn.diff";
    std::ofstream(made.diff_file, std::ios::binary) << made.diff;
    return made;
  }();
  return repo;
}

// Puts the turn's changes back between measured reverts.
void reapply(const RevertRepo& repo) { git(repo.folder, {"apply", repo.diff_file.string()}); }

void BM_RevertTurn(benchmark::State& state) {
  const RevertRepo& repo = revert_repo();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    revert_local_turn_changes(repo.folder.string(), repo.diff, true);
    revert_local_turn_changes(repo.folder.string(), repo.diff, false);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    state.PauseTiming();
    reapply(repo);
    state.ResumeTiming();
  }
  report_percentiles(state, samples);
}
BENCHMARK(BM_RevertTurn)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_GitApplyDirectly(benchmark::State& state) {
  const RevertRepo& repo = revert_repo();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    git(repo.folder, {"apply", "--reverse", "--check", repo.diff_file.string()});
    git(repo.folder, {"apply", "--reverse", repo.diff_file.string()});
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    state.PauseTiming();
    reapply(repo);
    state.ResumeTiming();
  }
  report_percentiles(state, samples);
}
BENCHMARK(BM_GitApplyDirectly)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace qv
