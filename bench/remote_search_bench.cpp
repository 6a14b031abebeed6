// Find-in-files over a 100,000-file tree on the loopback sshd of
// scripts/test-services (QV_TEST_SSH_* set): our remote search (probe cached,
// rg engine, JSON read and batched) beside OpenSSH running `rg --json` on the
// same folder. Reports the time to the first batch (first output byte for the
// reference) and the total, in milliseconds.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "remote_search/remote_engine.h"
#include "remote_search/remote_search.h"
#include "runtime/process.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "ssh/ssh_test_env.h"
#include "text/uuid.h"
#include "workspace_search/registry.h"
#include "bench_session.h"
#include "openssh_reference.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;  // 100,000 files
constexpr const char* kQuery = "needle_7731";

struct Remote {
  qv::test::SshTestServer server;
  std::shared_ptr<qv::SshSessionRegistry> sessions;
  std::shared_ptr<qv::WorkspaceSearchRegistry> searches = std::make_shared<qv::WorkspaceSearchRegistry>();
  std::shared_ptr<qv::RemoteEngineCache> engines = std::make_shared<qv::RemoteEngineCache>();
  fs::path folder;
  std::uint64_t expected_matches = 0;
};

// Small source-like files; one in a hundred holds the query twice.
void generate(Remote& r) {
  for (int d = 0; d < kFolders; ++d) {
    const fs::path dir = r.folder / fmt::format("pkg{}", d);
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::ofstream out(dir / fmt::format("m{}.ts", f));
      out << "export function f" << f << "(x: number) {\n  return x * " << d << ";\n}\n";
      if (f == 0) {
        out << "// " << kQuery << "\nconst " << kQuery << " = 1;\n";
        r.expected_matches += 2;
      }
    }
  }
  fs::permissions(r.folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
}

Remote* remote() {
  static Remote* shared = []() -> Remote* {
    if (!std::getenv("QV_TEST_SSH_PORT")) return nullptr;
    auto* r = new Remote;
    r->server = qv::test::ssh_test_server();
    r->folder = fs::temp_directory_path() / ("qv-rsearch-bench-" + qv::text::new_uuid_v4());
    generate(*r);
    r->sessions = qv::bench::bench_session_registry(r->server);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(remote()->folder, ignored);
    });
    return r;
  }();
  return shared;
}

void BM_RemoteSearchRg(benchmark::State& state) {
  Remote* r = remote();
  if (!r) {
    state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
    return;
  }
  double first_total = 0;
  double all_total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::atomic<std::int64_t> first_ns{-1};
    std::atomic<bool> done{false};
    std::uint64_t matches = 0;
    qv::RemoteSearchJob job;
    job.emit = [&](const qv::WorkspaceSearchEvent& event) {
      if (event.kind == qv::WorkspaceSearchEventKind::Batch) {
        std::int64_t none = -1;
        first_ns.compare_exchange_strong(none, (Clock::now() - start).count());
      } else if (event.kind != qv::WorkspaceSearchEventKind::Started) {
        if (event.stats) matches = event.stats->matches;
        done = true;
      }
    };
    job.scope = qv::WindowProfileKey{"main", "bench"};
    job.session_id = "bench-session";
    job.request_id = "bench-" + qv::text::new_uuid_v4();
    job.identity.workspace_root = r->folder.string();
    job.search_root = r->folder.string();
    job.query = kQuery;
    job.options.max_results = 100000;
    job.sessions = r->sessions;
    job.searches = r->searches;
    job.registration = job.searches->add(job.request_id);
    job.engines = r->engines;
    job.lease = qv::WorkspaceTrustLease{};
    qv::run_remote_workspace_search(std::move(job));
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!done || matches != r->expected_matches) state.SkipWithError("search did not complete with every match");
    first_total += static_cast<double>(first_ns.load()) / 1e6;
    all_total += total;
    state.SetIterationTime(total / 1000.0);
  }
  state.counters["first_batch_ms"] = first_total / static_cast<double>(state.iterations());
  state.counters["total_ms"] = all_total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RemoteSearchRg)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_OpenSshRgJson(benchmark::State& state) {
  Remote* r = remote();
  if (!r) {
    state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
    return;
  }
  double first_total = 0;
  double all_total = 0;
  for (auto _ : state) {
    const qv::ProcessSpec spec =
        qv::bench::ssh_command(r->server, {"rg", "--json", kQuery, r->folder.string()});
    const auto start = Clock::now();
    auto spawned = qv::Process::spawn(spec);
    if (!spawned) {
      state.SkipWithError("ssh could not start");
      return;
    }
    qv::Process process = std::move(spawned).value();
    double first = -1;
    char buffer[65536];
    pollfd pfd{process.stdout_fd(), POLLIN, 0};
    while (::poll(&pfd, 1, 60000) > 0) {
      const ssize_t n = ::read(process.stdout_fd(), buffer, sizeof buffer);
      if (n <= 0) break;
      if (first < 0) first = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    (void)process.wait();
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    first_total += first;
    all_total += total;
    state.SetIterationTime(total / 1000.0);
  }
  state.counters["first_output_ms"] = first_total / static_cast<double>(state.iterations());
  state.counters["total_ms"] = all_total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OpenSshRgJson)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
