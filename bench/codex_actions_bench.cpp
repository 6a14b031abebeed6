// Conversation actions beside what they wrap: the extensions inventory (100
// skills, 100 hooks, 50 servers over five pages) against the same three
// request sequences sent bare, at the same time; and the deletion of one
// conversation from a 10,000-conversation library against a bare atomic
// write of that library's file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "codex/account.h"
#include "codex/codex_manager.h"
#include "codex/connection.h"
#include "codex/conversation_actions.h"
#include "codex/extensions.h"
#include "codex/history_store.h"
#include "json/json.h"
#include "json/write.h"
#include "storage/json_store.h"
#include "workspace_trust/identity.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLibrarySize = 10'000;
constexpr const char* kEmail = "bench@example.com";

std::filesystem::path scratch() {
  static const std::filesystem::path dir = [] {
    char pattern[] = "/tmp/codex-actions-bench-XXXXXX";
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

// The program's answers: 100 skills, 100 hooks, five pages of ten servers.
void script_program() {
  Json scenario = Json::object();
  scenario["methods"]["account/read"] =
      Json{{"result", Json{{"account", Json{{"type", "chatgpt"}, {"email", kEmail}}}}}};
  scenario["methods"]["thread/delete"] = Json{{"result", Json::object()}};
  scenario["methods"]["skills/list"] = Json{{"generate", Json{{"skills", Json::array({100})}}}};
  scenario["methods"]["hooks/list"] = Json{{"generate", Json{{"hooks", Json::array({100})}}}};
  scenario["methods"]["mcpServerStatus/list"] = Json{{"generate", Json{{"mcp", 10}, {"pages", 5}}}};
  ::setenv("FAKE_CODEX_SCENARIO", json::write_compact(scenario).c_str(), 1);
}

std::shared_ptr<CodexManager> manager_on(const std::filesystem::path& data) {
  script_program();
  CodexManager::Handles handles;
  handles.workspace_trust = load_workspace_trust_store(data);
  auto manager = create_codex_manager(data, handles);
  CodexManager::Locations locations;
  locations.override_path = std::filesystem::path(QV_CODEX_FAKE_SERVER);
  locations.override_present = true;
  locations.shipped_version = "0.159.2";
  manager->set_locations(locations);
  return manager;
}

std::filesystem::path trusted_folder(CodexManager& manager) {
  const auto folder = scratch() / "workspace";
  std::filesystem::create_directories(folder);
  const WorkspaceIdentity identity = resolve_local_workspace_identity(folder.string());
  record_workspace_trust_decision(*manager.handles().workspace_trust, identity, WorkspaceTrustDecision::Trusted);
  return std::filesystem::canonical(folder);
}

void BM_Extensions(benchmark::State& state) {
  const auto manager = manager_on(scratch() / ("ext-" + std::to_string(::getpid())));
  CodexExtensionsRequest request;
  request.workspace = trusted_folder(*manager).string();
  (void)select_codex_runtime(*manager);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    const CodexExtensions inventory = codex_extensions(*manager, "main", request);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (inventory.skills.size() != 100 || inventory.hooks.size() != 100 || inventory.mcp_servers.size() != 50) {
      state.SkipWithError("unexpected inventory");
      break;
    }
    benchmark::DoNotOptimize(write_codex_extensions(inventory));
  }
  report_percentiles(state, samples);
}
BENCHMARK(BM_Extensions)->Unit(benchmark::kMicrosecond)->Iterations(300);

// The same requests on the same session, each sequence on a thread of its
// own, with nothing read from the answers.
void BM_BareExtensionRequests(benchmark::State& state) {
  const auto manager = manager_on(scratch() / ("bare-" + std::to_string(::getpid())));
  const std::string folder = trusted_folder(*manager).string();
  const auto connection = select_codex_runtime(*manager);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::thread skills([&] {
      Json params = Json::object();
      params["cwds"] = Json::array({folder});
      params["forceReload"] = true;
      benchmark::DoNotOptimize(send_codex_request(*connection, "skills/list", std::move(params)));
    });
    std::thread hooks([&] {
      Json params = Json::object();
      params["cwds"] = Json::array({folder});
      benchmark::DoNotOptimize(send_codex_request(*connection, "hooks/list", std::move(params)));
    });
    Json cursor;
    for (int page = 0; page < 5; ++page) {
      Json params = Json::object();
      params["cursor"] = cursor;
      params["detail"] = "toolsAndAuthOnly";
      params["limit"] = 50;
      const Json answer = send_codex_request(*connection, "mcpServerStatus/list", std::move(params));
      cursor = answer["nextCursor"];
    }
    skills.join();
    hooks.join();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_percentiles(state, samples);
}
BENCHMARK(BM_BareExtensionRequests)->Unit(benchmark::kMicrosecond)->Iterations(300);

// ---- delete ----

// A library of 10,000 conversations of the bench account, written once.
std::filesystem::path library_data(const std::string& name) {
  const auto data = scratch() / name;
  std::filesystem::create_directories(data);
  HistoryFile file;
  file.schema_version = kCodexHistorySchema;
  auto& list = file.accounts[codex_account_key("chatgpt", std::string(kEmail))];
  for (int i = 0; i < kLibrarySize; ++i) {
    CodexConversationSummary entry;
    entry.thread_id = "t-" + std::to_string(i);
    entry.title = "Conversa " + std::to_string(i);
    entry.context_label = "workspace";
    entry.workspace = "/home/user/projeto";
    entry.updated_at = 1'700'000'000 + i;
    list.push_back(std::move(entry));
  }
  write_file_atomically(data / kCodexHistoryFile, codex_history_text(file), true);
  return data;
}

void BM_DeleteThread(benchmark::State& state) {
  const auto manager = manager_on(library_data("delete-" + std::to_string(::getpid())));
  const std::string account = ensure_codex_account(*select_codex_runtime(*manager));
  std::vector<double> samples;
  int next = 0;
  for (auto _ : state) {
    const std::string thread_id = "t-" + std::to_string(next++);
    const auto start = Clock::now();
    delete_codex_thread(*manager, "main", thread_id);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // Put one back so that the library keeps its size.
    state.PauseTiming();
    manager->history->record_thread(account, thread_id + "-again", "workspace", std::nullopt, "/home/user/projeto",
                                    std::nullopt);
    state.ResumeTiming();
  }
  report_percentiles(state, samples);
}
BENCHMARK(BM_DeleteThread)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_BareLibraryWrite(benchmark::State& state) {
  const auto data = library_data("bare-write-" + std::to_string(::getpid()));
  const std::string text = codex_history_text(load_codex_history(data)->snapshot());
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    write_file_atomically(data / kCodexHistoryFile, text, true);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_percentiles(state, samples);
}
BENCHMARK(BM_BareLibraryWrite)->Unit(benchmark::kMicrosecond)->Iterations(200);

// The text of the 10,000-conversation library alone, for reading the two
// above: what a delete writes beyond the bare write.
void BM_LibraryText(benchmark::State& state) {
  const HistoryFile file = load_codex_history(library_data("text-" + std::to_string(::getpid())))->snapshot();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(codex_history_text(file));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_percentiles(state, samples);
}
BENCHMARK(BM_LibraryText)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace qv
