// Reading a 25 MiB remote file and saving a 5 MiB one through the remote file
// operations, beside OpenSSH's `sftp` doing `get` and `put` of the same sizes,
// against the loopback sshd of scripts/test-services (QV_TEST_SSH_* set).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ssh/ssh_test_env.h"
#include "runtime/deadline.h"
#include "runtime/keyed_locks.h"
#include "runtime/process.h"
#include "sftp/operations.h"
#include "sftp/reads.h"
#include "sftp/save.h"
#include "ssh/session.h"
#include "text/digest.h"
#include "text/uuid.h"
#include "openssh_reference.h"

namespace {

constexpr std::size_t kReadBytes = 26'214'400;
constexpr std::size_t kSaveBytes = 5'242'880;

struct Remote {
  qv::test::SshTestServer server;
  std::shared_ptr<qv::SshConnection> connection;
  std::shared_ptr<qv::SftpClient> sftp;
  std::string folder;
  std::filesystem::path local;
  qv::KeyedLocks saves;
};

Remote* remote() {
  static Remote* shared = [] () -> Remote* {
    if (!std::getenv("QV_TEST_SSH_PORT")) return nullptr;
    auto* r = new Remote;
    r->server = qv::test::ssh_test_server();
    r->connection = qv::test::password_connection(r->server.port);
    r->sftp = qv::open_sftp_subsystem(*r->connection, std::nullopt, qv::deadline_after(std::chrono::seconds(20))).client;
    r->folder = r->server.home + "/sftp-bench-" + qv::text::new_uuid_v4();
    r->sftp->mkdir(r->folder);
    const std::string big(kReadBytes, 'r');
    const qv::SftpHandle handle = r->sftp->open(r->folder + "/read.bin", qv::kSftpWrite | qv::kSftpCreate);
    r->sftp->write(handle, 0, big);
    r->sftp->close_handle(handle);
    const qv::SftpHandle save = r->sftp->open(r->folder + "/save.txt", qv::kSftpWrite | qv::kSftpCreate);
    r->sftp->close_handle(save);
    char pattern[] = "/tmp/qv-sftp-bench-XXXXXX";
    r->local = ::mkdtemp(pattern);
    std::ofstream(r->local / "put.txt", std::ios::binary) << std::string(kSaveBytes, 's');
    std::atexit([] {
      Remote* r = remote();
      qv::remove_remote_dir_recursive(*r->sftp, r->folder);
      std::filesystem::remove_all(r->local);
    });
    return r;
  }();
  return shared;
}

void run_sftp_batch(const Remote& r, const std::string& command) {
  qv::bench::run_sftp_batch(r.server, r.local, command, std::chrono::seconds(60));
}

void BM_ReadBinary25MiB(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("start scripts/test-services first");
  for (auto _ : state) {
    auto bytes = qv::sftp_read_binary_file_bytes(*r->sftp, r->folder + "/read.bin");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadBytes));
}

void BM_SftpGet25MiB(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("start scripts/test-services first");
  for (auto _ : state) run_sftp_batch(*r, "get " + r->folder + "/read.bin " + (r->local / "got.bin").string());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadBytes));
}

void BM_CheckedSave5MiB(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("start scripts/test-services first");
  std::string expected = qv::text::sha256_hex("");
  std::string content(kSaveBytes, 'a');
  for (auto _ : state) {
    content[0] = content[0] == 'a' ? 'b' : 'a';
    expected = qv::save_remote_file_checked(*r->sftp, r->saves, r->folder + "/save.txt", content, true, expected).content_hash;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSaveBytes));
}

void BM_SftpPut5MiB(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("start scripts/test-services first");
  for (auto _ : state) run_sftp_batch(*r, "put " + (r->local / "put.txt").string() + " " + r->folder + "/put.txt");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSaveBytes));
}

BENCHMARK(BM_ReadBinary25MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SftpGet25MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckedSave5MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SftpPut5MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
