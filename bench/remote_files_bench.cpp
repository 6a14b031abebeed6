// Quick open over a 100,000-file tree on the loopback sshd of
// scripts/test-services (QV_TEST_SSH_* set): our remote file list with each
// engine beside OpenSSH running `rg --files` on the same folder. Reports the
// total in milliseconds, the entries returned and whether the list is whole.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "remote_files/listing.h"
#include "runtime/process.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "ssh/ssh_test_env.h"
#include "text/uuid.h"
#include "bench_session.h"
#include "openssh_reference.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;  // 100,000 files

struct Remote {
  qv::test::SshTestServer server;
  std::shared_ptr<qv::SshSessionRegistry> sessions;
  fs::path folder;
  qv::WindowProfileKey scope_key{"main", "bench"};
};

void generate(const fs::path& folder) {
  for (int d = 0; d < kFolders; ++d) {
    const fs::path dir = folder / "src" / ("pkg" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(dir / ("module" + std::to_string(f) + ".ts")) << "x\n";
  }
  for (const fs::path& dir : {folder, folder / "src"}) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  }
}

Remote* remote() {
  static Remote* shared = []() -> Remote* {
    if (!std::getenv("QV_TEST_SSH_PORT")) return nullptr;
    auto* r = new Remote;
    r->server = qv::test::ssh_test_server();
    r->folder = fs::temp_directory_path() / ("qv-rfiles-bench-" + qv::text::new_uuid_v4());
    generate(r->folder);
    r->sessions = qv::bench::bench_session_registry(r->server);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(remote()->folder, ignored);
    });
    return r;
  }();
  return shared;
}

template <class F>
void run_listing(benchmark::State& state, F&& list) {
  Remote* r = remote();
  if (!r) {
    state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
    return;
  }
  double total = 0;
  qv::RemoteFileListing listing;
  for (auto _ : state) {
    const auto start = Clock::now();
    listing = list(*r);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    total += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["total_ms"] = total / static_cast<double>(state.iterations());
  state.counters["entries"] = static_cast<double>(listing.files.size());
  state.counters["complete"] = listing.complete ? 1 : 0;
}

void BM_QuickOpenRg(benchmark::State& state) {
  run_listing(state, [](Remote& r) {
    return qv::list_remote_workspace_files(*r.sessions, r.scope_key, r.folder.string(), {},
                                           qv::RemoteSearchEngine::Ripgrep);
  });
}
BENCHMARK(BM_QuickOpenRg)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_QuickOpenFind(benchmark::State& state) {
  run_listing(state, [](Remote& r) {
    return qv::list_remote_workspace_files(*r.sessions, r.scope_key, r.folder.string(), {},
                                           qv::RemoteSearchEngine::FindGrep);
  });
}
BENCHMARK(BM_QuickOpenFind)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_QuickOpenSftpWalk(benchmark::State& state) {
  run_listing(state, [](Remote& r) {
    return qv::walk_remote_workspace_sftp(*r.sessions, "bench-session", r.folder.string(), {});
  });
}
BENCHMARK(BM_QuickOpenSftpWalk)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_OpenSshRgFiles(benchmark::State& state) {
  Remote* r = remote();
  if (!r) {
    state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
    return;
  }
  double total = 0;
  std::size_t lines = 0;
  for (auto _ : state) {
    const qv::ProcessSpec spec = qv::bench::ssh_command(r->server, {"rg", "--files", r->folder.string()});
    const auto start = Clock::now();
    auto output = qv::run_and_capture(spec, std::chrono::seconds(120));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!output) {
      state.SkipWithError("ssh could not start");
      return;
    }
    lines = static_cast<std::size_t>(std::count(output->stdout_bytes.begin(), output->stdout_bytes.end(), '\n'));
    total += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["total_ms"] = total / static_cast<double>(state.iterations());
  state.counters["entries"] = static_cast<double>(lines);
}
BENCHMARK(BM_OpenSshRgFiles)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
