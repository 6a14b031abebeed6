// One benchmark iteration's own time, measured around the call only, for
// benchmarks run with UseManualTime; the mean in milliseconds is reported
// as the "ms" counter.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace qv::bench {

// Calls `once` one time untimed (the session, the connections, the pool
// warm up), then once per iteration, timed.
template <class F>
void timed(benchmark::State& state, F&& once) {
  using Clock = std::chrono::steady_clock;
  once();
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    once();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    total += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["ms"] = total / static_cast<double>(state.iterations());
}

}  // namespace qv::bench
