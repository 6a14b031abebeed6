// resource_diagnostics' measurement with 50 descendants: the /proc walk, the
// family and the per-process figures.
#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include "report/resources.h"
#include "runtime/process.h"

namespace {

void BM_MeasureFamilyOf50(benchmark::State& state) {
  std::vector<qv::Process> children;
  // 25 children, each with a child of its own.
  for (int i = 0; i < 25; ++i) {
    auto child = qv::Process::spawn({"/bin/sh", {"-c", "/bin/sleep 600 & wait"}});
    if (child) children.push_back(std::move(*child));
  }
  qv::CpuSampleStore samples;
  qv::ResourceUsage usage;
  for (int i = 0; i < 200 && usage.process_count < 51; ++i) usage = qv::measure_process_resources(samples);
  for (auto _ : state) {
    usage = qv::measure_process_resources(samples);
    benchmark::DoNotOptimize(usage);
  }
  state.counters["processes"] = usage.process_count;
}
BENCHMARK(BM_MeasureFamilyOf50)->Unit(benchmark::kMillisecond);

}  // namespace
