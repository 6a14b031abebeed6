// The browser's capture on the main thread: what one ingested DevTools event
// costs there (p50, p99) with the rings full, and what reading a full capture
// (500 console and 1,000 network entries, about 1 MiB of text) costs there
// against its whole cost with the JSON written on the command task.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "browser/capture.h"
#include "browser/ingest.h"
#include "browser/sessions.h"
#include "json/json.h"
#include "json/write.h"

namespace {

using namespace qv;
using namespace qv::browser;
using Clock = std::chrono::steady_clock;

Json console_event(int i) {
  return Json{{"type", "log"},
              {"args", Json::array({Json{{"type", "string"}, {"value", "message number " + std::to_string(i)}}})},
              {"stackTrace", Json{{"callFrames", Json::array({Json{{"url", "http://127.0.0.1/app.js?token=t"},
                                                                   {"lineNumber", 10},
                                                                   {"columnNumber", 4}}})}}}};
}

Json request_event(int i) {
  return Json{
      {"requestId", std::to_string(i)},
      {"type", "Fetch"},
      {"timestamp", 1.0 * i},
      {"request", Json{{"method", "GET"}, {"url", "http://127.0.0.1/api?token=secret&q=" + std::to_string(i)}}}};
}

// Ingests alternately a console call and a request, as the page of the
// 5,000-fetch, 5,000-log load would send them.
void BM_IngestEvent(benchmark::State& state) {
  BrowserSession session;
  session.id = "s";
  CaptureStore capture;
  std::vector<double> micros;
  int i = 0;
  for (auto _ : state) {
    const bool console = (i % 2) == 0;
    const Json params = console ? console_event(i) : request_event(i);
    const auto start = Clock::now();
    auto event = ingest_cdp_event(session, capture, console ? "Runtime.consoleAPICalled" : "Network.requestWillBeSent",
                                  params, i);
    benchmark::DoNotOptimize(event);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    ++i;
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IngestEvent)->Iterations(10000);

BrowserSessionTable full_table(std::string& id) {
  BrowserSessionTable table;
  id = table.register_session("main", "https://example.com/", {}).id;
  BrowserSessionEntry& entry = *table.find(id);
  for (int i = 0; i < 500; ++i) {
    entry.capture.console.push_back(BrowserConsoleEntry{.id = "c",
                                                        .level = "log",
                                                        .text = std::string(1200, 'c'),
                                                        .url = std::string(100, 'u'),
                                                        .stack = std::string(300, 's')});
  }
  for (int i = 0; i < 1000; ++i) {
    entry.capture.network.push_back(
        BrowserNetworkEntry{.request_id = std::to_string(i), .method = "GET", .sanitized_url = std::string(240, 'n')});
  }
  entry.capture.enforce_limits();
  return table;
}

void BM_DiagnosticsMainThreadCopy(benchmark::State& state) {
  std::string id;
  const BrowserSessionTable table = full_table(id);
  for (auto _ : state) benchmark::DoNotOptimize(table.build_browser_diagnostics(id, "main"));
}
BENCHMARK(BM_DiagnosticsMainThreadCopy)->Unit(benchmark::kMicrosecond);

void BM_DiagnosticsTotal(benchmark::State& state) {
  std::string id;
  const BrowserSessionTable table = full_table(id);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = json::write_compact(to_json(table.build_browser_diagnostics(id, "main")));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DiagnosticsTotal)->Unit(benchmark::kMicrosecond);

}  // namespace
