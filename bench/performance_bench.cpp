// Cost of recording a span from 1 and 8 threads at once (one shared table).
#include <benchmark/benchmark.h>

#include "performance/performance.h"

namespace {

void BM_RecordSpan(benchmark::State& state) {
  const char* names[] = {"ssh.exec", "save.write", "db.query.classify", "git.commit.preflight"};
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index());
  for (auto _ : state) {
    qv::record_performance_span(names[i % 4], i % 500, 1024, 1, 1);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordSpan)->Threads(1)->Threads(8)->UseRealTime();

void BM_Snapshot(benchmark::State& state) {
  for (int i = 0; i < 64 * 256; ++i) qv::record_performance_span(i % 2 ? "ssh.exec" : "save.write", i, 0, 0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(qv::snapshot_performance_spans());
}
BENCHMARK(BM_Snapshot);

}  // namespace
