// The agent session beside the bare pipe: a request's round trip to an
// echoing program against writing the same line and reading its answer
// directly, and a flood of 1-KiB notifications of an owned conversation
// delivered as "codex://event" against a reader that only parses each line.
// The program is the scripted fake (python3), the same for both sides.
//
// The whole process, and so both programs it starts, runs pinned to the same
// processors: QV_BENCH_CPUS (as taskset -c takes them; by default four of
// those this process may use; "none" leaves them free). The paired round
// trip takes turns, one request through the session and one on the bare
// pipe, and reports the ratio of the medians with the load average.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codex/codex_manager.h"
#include "cpu_list.h"
#include "codex/connection.h"
#include "json/json.h"
#include "json/parse.h"
#include "json/write.h"
#include "runtime/named_thread.h"
#include "runtime/oneshot.h"
#include "runtime/process.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNotifications = 100000;

// Before any benchmark starts a program, so that each inherits the mask.
[[maybe_unused]] const bool g_pinned = [] {
  const char* given = std::getenv("QV_BENCH_CPUS");
  const std::string cpus = given && *given ? given : bench::default_cpu_list();
  if (cpus == "none") return false;
  cpu_set_t set;
  if (!bench::parse_cpu_list(cpus, set) || ::sched_setaffinity(0, sizeof set, &set) != 0) {
    std::fprintf(stderr, "QV_BENCH_CPUS takes a list such as 0-3 or 0,2,4 (or none)\n");
    std::exit(2);
  }
  std::fprintf(stderr, "pinned to processors %s\n", cpus.c_str());
  return true;
}();

std::filesystem::path data_dir() {
  static const std::filesystem::path dir = [] {
    char pattern[] = "/tmp/codex-bench-XXXXXX";
    return std::filesystem::path(::mkdtemp(pattern));
  }();
  return dir;
}

Json flood_scenario() {
  Json params = Json::object();
  params["threadId"] = "a";
  params["text"] = std::string(1000, 'x');
  Json message = Json::object();
  message["method"] = "item/delta";
  message["params"] = std::move(params);
  Json repeat = Json::object();
  repeat["count"] = kNotifications;
  repeat["send"] = std::move(message);
  Json flood = Json::object();
  flood["before"] = Json::array({Json{{"repeat", repeat}}});
  flood["result"] = true;
  Json scenario = Json::object();
  scenario["echo"] = true;
  scenario["methods"] = Json{{"flood", flood}};
  return scenario;
}

std::shared_ptr<CodexManager> manager_on_fake(CodexEvents events) {
  ::setenv("FAKE_CODEX_SCENARIO", json::write_compact(flood_scenario()).c_str(), 1);
  auto manager = create_codex_manager(data_dir(), {});
  CodexManager::Locations locations;
  locations.override_path = std::filesystem::path(QV_CODEX_FAKE_SERVER);
  locations.override_present = true;
  locations.shipped_version = "0.159.2";
  manager->set_locations(locations);
  manager->bind_events(std::move(events));
  return manager;
}

// A child speaking the same lines, read and written directly.
struct BarePipe {
  Process child;
  std::string buffer;

  static BarePipe start() {
    ::setenv("FAKE_CODEX_SCENARIO", json::write_compact(flood_scenario()).c_str(), 1);
    ProcessSpec spec;
    spec.program = QV_CODEX_FAKE_SERVER;
    spec.args = {"app-server", "--stdio"};
    spec.stdin_mode = StdinMode::Pipe;
    return BarePipe{std::move(Process::spawn(spec)).value(), {}};
  }
  std::string read_line() {
    for (;;) {
      const std::size_t end = buffer.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t got = ::read(child.stdout_fd(), chunk, sizeof chunk);
      if (got <= 0) return {};
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }
};

void report_percentiles(benchmark::State& state, std::vector<double>& samples_us) {
  if (samples_us.empty()) return;
  std::sort(samples_us.begin(), samples_us.end());
  state.counters["p50_us"] = samples_us[samples_us.size() / 2];
  state.counters["p99_us"] = samples_us[samples_us.size() * 99 / 100];
}

const Json& echo_params() {
  static const Json params = Json{{"threadId", "a"}, {"turnId", "u"}};
  return params;
}

void BM_CodexRequestRoundTrip(benchmark::State& state) {
  const auto manager = manager_on_fake({});
  const auto connection = select_codex_runtime(*manager);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(send_codex_request(*connection, "echo", echo_params()));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_percentiles(state, samples);
}
BENCHMARK(BM_CodexRequestRoundTrip)->Iterations(5000);

void BM_BarePipeRoundTrip(benchmark::State& state) {
  BarePipe pipe = BarePipe::start();
  std::uint64_t id = 1;
  std::vector<double> samples;
  for (auto _ : state) {
    Json request = Json::object();
    request["id"] = id++;
    request["method"] = "echo";
    request["params"] = echo_params();
    const auto start = Clock::now();
    pipe.child.write_stdin(json::write_compact(request) + "\n");
    benchmark::DoNotOptimize(pipe.read_line());
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_percentiles(state, samples);
}
BENCHMARK(BM_BarePipeRoundTrip)->Iterations(5000);

double median_of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The bare pipe read by a thread of its own that hands each line to the
// waiting caller: the least a reader thread costs, whatever reads and
// routes the messages. The line is handed over through the same one-shot
// slot the session's call waits on.
struct HandedOverPipe {
  BarePipe pipe = BarePipe::start();
  std::mutex mutex;
  std::optional<OneShot<std::string>::Promise> waiting;
  NamedThread reader{"bench-read", [this] {
                       for (;;) {
                         std::string line = pipe.read_line();
                         if (line.empty()) return;
                         std::optional<OneShot<std::string>::Promise> promise;
                         {
                           std::lock_guard lock(mutex);
                           promise.swap(waiting);
                         }
                         if (promise) promise->set(std::move(line));
                       }
                     }};

  ~HandedOverPipe() {
    pipe.child.kill_group(SIGKILL);
    reader.join();
  }

  std::string round_trip(std::string_view request) {
    auto [promise, future] = OneShot<std::string>::make();
    {
      std::lock_guard lock(mutex);
      waiting = promise;
    }
    pipe.child.write_stdin(std::string(request));
    return future.wait().value_or(std::string());
  }
};

// In turns, pair after pair so that all see the same load: one request
// through the session, the same request on the bare pipe, and on the pipe
// read by a thread of its own.
void BM_CodexRoundTripPaired(benchmark::State& state) {
  const auto manager = manager_on_fake({});
  const auto connection = select_codex_runtime(*manager);
  BarePipe pipe = BarePipe::start();
  HandedOverPipe handed;
  std::uint64_t id = 1;
  std::vector<double> ours, direct, handed_over;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(send_codex_request(*connection, "echo", echo_params()));
    ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    Json request = Json::object();
    request["id"] = id++;
    request["method"] = "echo";
    request["params"] = echo_params();
    start = Clock::now();
    pipe.child.write_stdin(json::write_compact(request) + "\n");
    benchmark::DoNotOptimize(pipe.read_line());
    direct.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    start = Clock::now();
    benchmark::DoNotOptimize(handed.round_trip(json::write_compact(request) + "\n"));
    handed_over.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double mine = median_of(ours), theirs = median_of(direct), floor = median_of(handed_over);
  state.counters["ours_p50_us"] = mine;
  state.counters["direct_p50_us"] = theirs;
  state.counters["ratio_p50"] = mine / theirs;
  // What a reader thread alone costs, as a ratio to the direct client.
  state.counters["handover_p50_us"] = floor;
  state.counters["handover_ratio_p50"] = floor / theirs;
  double load[1] = {0};
  ::getloadavg(load, 1);
  state.counters["load"] = load[0];
}
BENCHMARK(BM_CodexRoundTripPaired)->Iterations(5000);

void BM_CodexNotificationsToOwner(benchmark::State& state) {
  std::atomic<int> delivered{0};
  std::vector<Clock::time_point> arrivals(kNotifications + 8);
  CodexEvents events;
  events.to_window = [&](std::string_view, std::string_view, const Json&) {
    const int index = delivered.fetch_add(1);
    if (index < static_cast<int>(arrivals.size())) arrivals[index] = Clock::now();
  };
  events.to_all = [](std::string_view, const Json&) {};
  const auto manager = manager_on_fake(events);
  record_codex_conversation_owner(*manager, "a", "main", std::nullopt, false);
  const auto connection = select_codex_runtime(*manager);
  std::vector<double> gaps;
  for (auto _ : state) {
    delivered = 0;
    send_codex_request(*connection, "flood", Json::object());
    for (int i = 1; i < kNotifications; ++i) {
      gaps.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
    }
  }
  state.SetItemsProcessed(state.iterations() * kNotifications);
  report_percentiles(state, gaps);
}
BENCHMARK(BM_CodexNotificationsToOwner)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipeParseOnly(benchmark::State& state) {
  BarePipe pipe = BarePipe::start();
  std::uint64_t id = 1;
  for (auto _ : state) {
    Json request = Json::object();
    request["id"] = id;
    request["method"] = "flood";
    request["params"] = Json::object();
    pipe.child.write_stdin(json::write_compact(request) + "\n");
    for (;;) {
      const Json line = Json::parse(pipe.read_line());
      if (line.contains("id")) break;
    }
    ++id;
  }
  state.SetItemsProcessed(state.iterations() * kNotifications);
}
BENCHMARK(BM_PipeParseOnly)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv
