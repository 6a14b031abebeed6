// Tracked downloads and uploads of a 500 MiB file beside OpenSSH's `sftp`
// doing `get` and `put` of the same file, against the loopback sshd of
// scripts/test-services (QV_TEST_SSH_* set). bench/sftp_transfer_netem runs
// the same with a delay on the sshd's port.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/fake_host.h"
#include "runtime/deadline.h"
#include "runtime/memory.h"
#include "runtime/process.h"
#include "sftp/operations.h"
#include "sftp_transfer/transfers.h"
#include "shell/app.h"
#include "ssh/session.h"
#include "ssh/ssh_test_env.h"
#include "text/uuid.h"
#include "openssh_reference.h"

namespace {

std::size_t transfer_bytes() {
  const char* mib = std::getenv("QV_BENCH_TRANSFER_MIB");
  return (mib ? std::stoul(mib) : 500) << 20;
}

struct Remote {
  qv::test::SshTestServer server;
  std::shared_ptr<qv::SshConnection> connection;
  std::shared_ptr<qv::SftpClient> sftp;
  std::string folder;
  std::filesystem::path local;
  qv::FakeHost host{{}, false};
  std::unique_ptr<qv::App> app;
  std::shared_ptr<qv::TransferRegistry> transfers = std::make_shared<qv::TransferRegistry>();

  qv::TransferOwner owner() { return qv::TransferOwner{transfers, app->event_sink(), "main", "bench"}; }
};

Remote* remote() {
  static Remote* shared = []() -> Remote* {
    if (!std::getenv("QV_TEST_SSH_PORT")) return nullptr;
    // As the application's own main does, so that both move bytes alike.
    qv::configure_allocator();
    auto* r = new Remote;
    r->server = qv::test::ssh_test_server();
    r->connection = qv::test::password_connection(r->server.port);
    r->sftp = qv::open_sftp_subsystem(*r->connection, std::nullopt, qv::deadline_after(std::chrono::seconds(20))).client;
    r->folder = r->server.home + "/sftp-transfer-bench-" + qv::text::new_uuid_v4();
    r->sftp->mkdir(r->folder);
    char pattern[] = "/tmp/qv-sftp-transfer-bench-XXXXXX";
    r->local = ::mkdtemp(pattern);
    {
      std::ofstream out(r->local / "source.bin", std::ios::binary);
      std::string block(1 << 20, '\0');
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 4093);
      for (std::size_t i = 0; i < transfer_bytes() >> 20; ++i) out << block;
    }
    // The remote copy through the server's own file system.
    std::filesystem::copy_file(r->local / "source.bin", r->folder + "/remote.bin");
    ::chmod((r->folder + "/remote.bin").c_str(), 0644);
    r->host.open_window("main");
    r->app = std::make_unique<qv::App>(r->host, qv::CommandTable{});
    std::atexit([] {
      Remote* r = remote();
      qv::remove_remote_dir_recursive(*r->sftp, r->folder);
      std::filesystem::remove_all(r->local);
    });
    return r;
  }();
  return shared;
}

// CPU seconds (user + system) of this process, or of its waited-for children
// (sftp and the ssh it runs), so far.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Reports the CPU seconds per run beside the wall time: `who` is
// RUSAGE_SELF for our transfers and RUSAGE_CHILDREN for OpenSSH's.
class CpuCounter {
 public:
  CpuCounter(benchmark::State& state, int who) : state_(state), who_(who), start_(cpu_seconds(who)) {}
  ~CpuCounter() {
    state_.counters["cpu_s"] = benchmark::Counter(cpu_seconds(who_) - start_, benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  int who_;
  double start_;
};

void run_sftp_batch(const Remote& r, const std::string& command) {
  qv::bench::run_sftp_batch(r.server, r.local, command, std::chrono::seconds(600));
}

void BM_TrackedDownload(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("start scripts/test-services first");
  CpuCounter cpu(state, RUSAGE_SELF);
  for (auto _ : state) {
    qv::download_file_with_transfer(r->owner(), r->sftp, r->folder + "/remote.bin", (r->local / "got.bin").string());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transfer_bytes()));
}

void BM_SftpGet(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("start scripts/test-services first");
  CpuCounter cpu(state, RUSAGE_CHILDREN);
  for (auto _ : state) run_sftp_batch(*r, "get " + r->folder + "/remote.bin " + (r->local / "sftp-got.bin").string());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transfer_bytes()));
}

// Our download syncs the file to disk before it takes the target's place;
// `get -f` makes sftp do the same, which is the like-for-like comparison.
void BM_SftpGetFsync(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("start scripts/test-services first");
  CpuCounter cpu(state, RUSAGE_CHILDREN);
  for (auto _ : state) {
    run_sftp_batch(*r, "get -f " + r->folder + "/remote.bin " + (r->local / "sftp-got.bin").string());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transfer_bytes()));
}

void BM_TrackedUpload(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("start scripts/test-services first");
  CpuCounter cpu(state, RUSAGE_SELF);
  for (auto _ : state) {
    qv::upload_local_path(r->owner(), r->sftp, (r->local / "source.bin").string(), r->folder, std::string("put.bin"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transfer_bytes()));
}

void BM_SftpPut(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("start scripts/test-services first");
  CpuCounter cpu(state, RUSAGE_CHILDREN);
  for (auto _ : state) run_sftp_batch(*r, "put " + (r->local / "source.bin").string() + " " + r->folder + "/sftp-put.bin");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transfer_bytes()));
}

BENCHMARK(BM_TrackedDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SftpGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SftpGetFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TrackedUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SftpPut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
