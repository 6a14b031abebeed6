// Replace-all over 100 remote files of 16 KiB with 20 matches each, through
// the SFTP plan-and-checked-save road, beside OpenSSH running `sed -i` over
// the same files on the server, against the loopback sshd of
// scripts/test-services (QV_TEST_SSH_* set). Every iteration swaps the word
// back and forth, so each one really rewrites every file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "remote_replace/remote_replace.h"
#include "runtime/deadline.h"
#include "runtime/keyed_locks.h"
#include "runtime/process.h"
#include "sftp/operations.h"
#include "ssh/session.h"
#include "ssh/ssh_test_env.h"
#include "text/shell_quote.h"
#include "text/uuid.h"
#include "openssh_reference.h"

namespace {

constexpr int kFiles = 100;
constexpr std::size_t kFileBytes = 16'384;
constexpr int kMatchesPerFile = 20;

struct Remote {
  qv::test::SshTestServer server;
  std::shared_ptr<qv::SshConnection> connection;
  std::shared_ptr<qv::SftpClient> sftp;
  std::string folder;
  std::vector<qv::SearchMatchRange> ranges;  // the same places in every file
  qv::KeyedLocks saves;
};

std::string file_text(std::string_view word) {
  std::string text(kFileBytes, 'x');
  for (std::size_t i = 0; i < kMatchesPerFile; ++i) {
    const std::size_t at = i * (kFileBytes / kMatchesPerFile);
    text.replace(at, word.size(), word);
    text[at + word.size()] = '\n';
  }
  return text;
}

void write_all(Remote& r, std::string_view word) {
  const std::string text = file_text(word);
  for (int i = 0; i < kFiles; ++i) {
    const qv::SftpHandle handle = r.sftp->open(r.folder + "/f" + std::to_string(i) + ".txt",
                                               qv::kSftpWrite | qv::kSftpCreate | qv::kSftpTruncate);
    r.sftp->write(handle, 0, text);
    r.sftp->close_handle(handle);
  }
}

Remote* remote() {
  static Remote* shared = []() -> Remote* {
    if (!std::getenv("QV_TEST_SSH_PORT")) return nullptr;
    auto* r = new Remote;
    r->server = qv::test::ssh_test_server();
    r->connection = qv::test::password_connection(r->server.port);
    r->sftp = qv::open_sftp_subsystem(*r->connection, std::nullopt, qv::deadline_after(std::chrono::seconds(20)))
                  .client;
    r->folder = r->server.home + "/replace-bench-" + qv::text::new_uuid_v4();
    r->sftp->mkdir(r->folder);
    for (std::size_t i = 0; i < kMatchesPerFile; ++i) {
      qv::SearchMatchRange range;
      range.start_byte = i * (kFileBytes / kMatchesPerFile);
      range.end_byte = range.start_byte + 3;
      r->ranges.push_back(range);
    }
    std::atexit([] {
      Remote* r = remote();
      qv::remove_remote_dir_recursive(*r->sftp, r->folder);
    });
    return r;
  }();
  return shared;
}

std::vector<qv::WorkspaceReplaceFile> request(const Remote& r, const std::string& word) {
  std::vector<qv::WorkspaceReplaceFile> files(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    files[i].path = r.folder + "/f" + std::to_string(i) + ".txt";
    files[i].ranges = r.ranges;
    files[i].expected_texts.assign(r.ranges.size(), word);
  }
  return files;
}

void BM_RemoteReplace100Files(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("start scripts/test-services first");
  write_all(*r, "foo");
  const std::string root = qv::canonicalize_remote_path(*r->sftp, r->folder);
  bool forward = true;
  for (auto _ : state) {
    const auto result = qv::replace_remote_files(*r->sftp, r->saves, root, request(*r, forward ? "foo" : "bar"),
                                                 forward ? "bar" : "foo");
    if (result.files_changed != kFiles) state.SkipWithError("replace did not change every file");
    forward = !forward;
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_RemoteReplace100Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SshSedInPlace100Files(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("start scripts/test-services first");
  write_all(*r, "foo");
  bool forward = true;
  for (auto _ : state) {
    const std::string script = forward ? "s/foo/bar/g" : "s/bar/foo/g";
    const qv::ProcessSpec spec = qv::bench::ssh_command(
        r->server, {"cd -- " + qv::text::shell_quote(r->folder) + " && sed -i " + qv::text::shell_quote(script) +
                    " f*.txt"});
    auto result = qv::run_and_capture(spec, std::chrono::seconds(60));
    if (!result || result.value().exit_code != 0) state.SkipWithError("ssh sed failed");
    forward = !forward;
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_SshSedInPlace100Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
