// tervanel-osmeki on headless Chromium, measured as a user would meet it:
// cold start to the first painted page, a command's round trip from the page
// to the back end and back (p50/p99 over 2,000 calls through the binding),
// and the back-end process's resident memory once idle.
//   bench_desktop_app PATH_TO_tervanel-osmeki-page-hook
// (the application's build that takes a page hook; it is otherwise the same)
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/process.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reports the first contentful paint, then times app_runtime_info calls.
constexpr const char* kHook = R"JS((() => {
  if (window.top !== window || location.origin !== "http://quorvalent.localhost") return;
  const report = (value) => window.__QUORVALENT__.invoke("__test_report__", value);
  new PerformanceObserver((list, observer) => {
    if (!list.getEntriesByName("first-contentful-paint").length) return;
    observer.disconnect();
    report({ step: "painted" }).then(async () => {
      const times = [];
      for (let i = 0; i < 2000; i++) {
        const start = performance.now();
        await window.__QUORVALENT__.invoke("app_runtime_info", {});
        times.push(performance.now() - start);
      }
      times.sort((a, b) => a - b);
      const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
      report({ step: "round-trip", p50: at(0.5), p99: at(0.99), max: times[times.length - 1] });
    });
  }).observe({ type: "paint", buffered: true });
})();)JS";

std::string wait_line(int fd, std::string& buffer, std::string_view wanted, Clock::time_point deadline) {
  for (;;) {
    std::size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (line.find(wanted) != std::string::npos) return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return {};
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return {};
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_desktop_app PATH_TO_tervanel-osmeki-page-hook\n");
    return 2;
  }
  qv::test::TempDir home;
  std::ofstream(home / "hook.js") << kHook;
  qv::ProcessSpec spec{argv[1], {}};
  spec.env = std::map<std::string, std::string>{
      {"HOME", home.path().string()},
      {"XDG_RUNTIME_DIR", home.path().string()},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"QUORVALENT_TEST_PAGE_HOOK", (home / "hook.js").string()},
  };
  spec.merge_stderr = true;
  const auto started_at = Clock::now();
  auto started = qv::Process::spawn(spec);
  if (!started) {
    std::fprintf(stderr, "cannot start: %s\n", started.error().io.text.c_str());
    return 1;
  }
  qv::Process& app = *started;
  std::string buffer;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  if (wait_line(app.stdout_fd(), buffer, "\"step\":\"painted\"", deadline).empty()) {
    std::fprintf(stderr, "no painted page\n");
    return 1;
  }
  const double cold_ms = std::chrono::duration<double, std::milli>(Clock::now() - started_at).count();
  const std::string round_trip = wait_line(app.stdout_fd(), buffer, "\"step\":\"round-trip\"", deadline);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long rss = rss_kib(app.pid());
  app.kill_group(SIGTERM);
  app.capture(std::chrono::seconds(30));

  std::printf("cold start to first painted page: %.0f ms\n", cold_ms);
  const std::size_t report = round_trip.find("report=");
  std::printf("round trip page -> back end -> page (2000 x app_runtime_info, ms): %s\n",
              report == std::string::npos ? "(none)" : round_trip.substr(report + 7).c_str());
  std::printf("idle RSS of the back-end process: %ld KiB\n", rss);
  return 0;
}
