// The agent's tool calls: 10,000 reads of a 4 KiB local file answered end to
// end (the fake program sends each call once the previous answer arrived)
// beside the same read through its tool record directly, and a burst of 1,000
// writes to one workspace queued on its mutation lock.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codex/codex_manager.h"
#include "codex/connection.h"
#include "codex/tools/dispatcher.h"
#include "json/json.h"
#include "json/parse.h"
#include "json/write.h"
#include "local/agent_tools.h"
#include "local/local_paths.h"
#include "local/local_registry.h"
#include "runtime/waits.h"
#include "workspace_trust/identity.h"
#include "workspace_trust/lease.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReads = 10000;
constexpr int kWrites = 1000;

struct Bench {
  std::filesystem::path dir;
  std::string root;
  std::shared_ptr<LocalRegistry> local = create_local_registry();
  std::shared_ptr<WorkspaceTrustStore> trust;
  std::shared_ptr<CodexManager> manager;
  std::string lease_key;

  Bench() {
    char pattern[] = "/tmp/codex-tools-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::filesystem::create_directories(dir / "ws");
    std::ofstream(dir / "ws" / "four.txt") << std::string(4096, 'q');
    std::ofstream(dir / "ws" / "log.txt") << "";
    root = authorize_local_root(*local->roots, (dir / "ws").string());
    trust = load_workspace_trust_store(dir / "data");
    const WorkspaceIdentity identity = resolve_local_workspace_identity(root);
    record_workspace_trust_decision(*trust, identity, WorkspaceTrustDecision::Trusted);
    lease_key = acquire_workspace_lease(*trust, identity).workspace_id;
    CodexManager::Handles handles;
    handles.workspace_trust = trust;
    manager = create_codex_manager(dir / "data", handles);
    CodexManager::Locations locations;
    locations.override_path = std::filesystem::path(QV_CODEX_FAKE_SERVER);
    locations.override_present = true;
    locations.shipped_version = "0.159.2";
    manager->set_locations(locations);
    manager->set_agent_tools(std::make_shared<const AgentTools>(local_agent_tools(local)));
    install_codex_tool_dispatcher(manager);
    // Full access: the writes ask nobody.
    record_codex_conversation_owner(*manager, "t", "main", std::nullopt, true);
    bind_codex_conversation_workspace(*manager, "t", lease_key, root, false);
    override_wait("codex.request", std::chrono::minutes(10));
  }
  ~Bench() {
    {
      std::lock_guard lock(manager->process_mutex);
      manager->process.reset();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  Json request(const std::string& tool, Json arguments) const {
    Json params = Json{{"namespace", "quorvalent"}, {"tool", tool}, {"threadId", "t"}, {"turnId", "u"}};
    params["arguments"] = std::move(arguments);
    return Json{{"method", "item/tool/call"}, {"params", params}};
  }

  // Runs the fake's action and returns the timings it wrote.
  std::vector<double> through_program(const Json& action) {
    const std::filesystem::path timings = dir / "timings.txt";
    Json scenario = Json::object();
    scenario["methods"]["sync"] = Json{{"before", Json::array({action})}, {"result", true}};
    ::setenv("FAKE_CODEX_SCENARIO", json::write_compact(scenario).c_str(), 1);
    auto connection = select_codex_runtime(*manager);
    send_codex_request(*connection, "sync", Json::object());
    std::vector<double> values;
    std::ifstream in(timings);
    for (double value = 0; in >> value;) values.push_back(value * 1e6);
    return values;
  }
};

double percentile(std::vector<double> samples, double share) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(share * static_cast<double>(samples.size() - 1))];
}

void BM_LocalReadDirect(benchmark::State& state) {
  Bench bench;
  const Json arguments = Json{{"_ownerLabel", "main"}, {"root", bench.root}, {"path", "four.txt"}};
  CancellationToken cancel;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(run_agent_tool(*bench.manager->agent_tools(), "local_read_text", arguments, cancel));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["p50_us"] = percentile(samples, 0.5);
  state.counters["p99_us"] = percentile(samples, 0.99);
}
BENCHMARK(BM_LocalReadDirect)->Iterations(kReads)->Unit(benchmark::kMicrosecond);

void BM_LocalReadThroughProgram(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    Json rounds = Json::object();
    rounds["count"] = kReads;
    rounds["send"] = bench.request("local_read_text", Json{{"root", bench.root}, {"path", "four.txt"}});
    rounds["timings"] = (bench.dir / "timings.txt").string();
    const std::vector<double> samples = bench.through_program(Json{{"tool_rounds", rounds}});
    state.counters["calls"] = static_cast<double>(samples.size());
    state.counters["p50_us"] = percentile(samples, 0.5);
    state.counters["p99_us"] = percentile(samples, 0.99);
  }
}
BENCHMARK(BM_LocalReadThroughProgram)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WriteBurstOneWorkspace(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    Json burst = Json::object();
    burst["count"] = kWrites;
    burst["send"] =
        bench.request("local_write_text", Json{{"root", bench.root}, {"path", "log.txt"}, {"content", "{i}"}});
    burst["timings"] = (bench.dir / "timings.txt").string();
    const std::vector<double> total = bench.through_program(Json{{"tool_burst", burst}});
    const double seconds = total.empty() ? 0 : total.front() / 1e6;
    state.counters["writes_per_s"] = seconds > 0 ? kWrites / seconds : 0;
    std::ifstream log(bench.dir / "ws" / "log.txt");
    int last = 0;
    log >> last;
    // The calls were sent in id order; the one sent last wrote last when the
    // queue kept their order of arrival.
    state.counters["last_write"] = last;
  }
}
BENCHMARK(BM_WriteBurstOneWorkspace)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
