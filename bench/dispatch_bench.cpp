// Round trip of a trivial command through the dispatcher, synchronous (on the
// calling thread) and asynchronous (through the task pool), with p50 and p99
// reported as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <future>

#include "shell/command_table.h"
#include "json/json.h"
#include "platform/fake_host.h"
#include "shell/dispatcher.h"

namespace {

qv::CommandTable trivial_commands() {
  qv::CommandTable table;
  auto body = [](qv::CommandContext&, const qv::json::CommandArgs& args) {
    return qv::Json(args.get<std::string>("text"));
  };
  table.add("app_runtime_info", qv::CommandMode::Sync, body);
  table.add("connect", qv::CommandMode::Async, body);
  return table;
}

void report_percentiles(benchmark::State& state, std::vector<double>& samples_us) {
  if (samples_us.empty()) return;
  std::sort(samples_us.begin(), samples_us.end());
  state.counters["p50_us"] = samples_us[samples_us.size() / 2];
  state.counters["p99_us"] = samples_us[samples_us.size() * 99 / 100];
}

void run_round_trips(benchmark::State& state, const char* command) {
  qv::FakeHost host;
  qv::App app(host, trivial_commands());
  std::vector<double> samples_us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::promise<qv::Json> answer;
    qv::dispatch_invoke(app, qv::Invocation{command, {{"text", "olá"}}, "main"},
                        [&answer](bool, qv::Json value) { answer.set_value(std::move(value)); });
    benchmark::DoNotOptimize(answer.get_future().get());
    samples_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report_percentiles(state, samples_us);
}

void BM_DispatchSync(benchmark::State& state) { run_round_trips(state, "app_runtime_info"); }
BENCHMARK(BM_DispatchSync);

void BM_DispatchAsync(benchmark::State& state) { run_round_trips(state, "connect"); }
BENCHMARK(BM_DispatchAsync);

}  // namespace
