// Cost of recording a span from 1 and 8 threads at once (one shared table).
#include <benchmark/benchmark.h>

#include "performance/performance.h"

namespace {

qv::PerformanceRecorder& recorder() {
  static qv::PerformanceRecorder shared;
  return shared;
}

void BM_RecordSpan(benchmark::State& state) {
  const char* names[] = {"ssh.exec", "save.write", "db.query.classify", "git.commit.preflight"};
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index());
  for (auto _ : state) {
    recorder().record(names[i % 4], i % 500, 1024, 1, 1);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordSpan)->Threads(1)->Threads(8)->UseRealTime();

void BM_Snapshot(benchmark::State& state) {
  qv::PerformanceRecorder table;
  for (int i = 0; i < 64 * 256; ++i) table.record(i % 2 ? "ssh.exec" : "save.write", i, 0, 0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(table.snapshot());
}
BENCHMARK(BM_Snapshot);

}  // namespace
