// 10,000 commands through quorvalent-headless on a pipe: first one at a time
// (request, wait for the answer) for latency percentiles, then all at once
// for throughput.
//   bench_headless_pipe PATH_TO_quorvalent-headless
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "line_reader.h"
#include "runtime/process.h"
#include "support/temp_dir.h"

namespace {

constexpr int kCommands = 10000;

using qv::bench::LineReader;

std::string request(int id) {
  return "{\"id\":" + std::to_string(id) + ",\"command\":\"ssh_performance_snapshot\",\"args\":{}}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH_TO_quorvalent-headless\n", argv[0]);
    return 2;
  }
  qv::test::TempDir dir;
  auto spawned = qv::Process::spawn(
      {.program = argv[1], .args = {"--data-dir", dir.path().string()}, .stdin_mode = qv::StdinMode::Pipe});
  if (!spawned) {
    std::fprintf(stderr, "cannot start %s\n", argv[1]);
    return 1;
  }
  qv::Process& process = spawned.value();
  LineReader reader(process.stdout_fd());
  std::string_view line;

  std::vector<double> latencies_us;
  latencies_us.reserve(kCommands);
  for (int i = 0; i < kCommands; ++i) {
    const auto start = std::chrono::steady_clock::now();
    process.write_stdin(request(i));
    if (!reader.next(line)) return 1;
    latencies_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(latencies_us.begin(), latencies_us.end());

  const auto start = std::chrono::steady_clock::now();
  std::string batch;
  for (int i = 0; i < kCommands; ++i) batch += request(kCommands + i);
  // Written from its own thread: the answers must be read while requests are
  // still going in, or both pipes fill up.
  std::thread writer([&] { process.write_stdin(batch); });
  for (int i = 0; i < kCommands; ++i) {
    if (!reader.next(line)) return 1;
  }
  writer.join();
  const double batch_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  process.close_stdin();
  process.wait();

  std::printf("one at a time: p50 %.1f us, p99 %.1f us, max %.1f us\n", latencies_us[kCommands / 2],
              latencies_us[kCommands * 99 / 100], latencies_us.back());
  std::printf("%d pipelined commands: %.1f ms (%.0f commands/s)\n", kCommands, batch_ms, kCommands / batch_ms * 1000);
  return 0;
}
