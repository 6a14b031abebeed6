// A sync preview against the loopback sshd of scripts/test-services
// (QV_TEST_SSH_* set), beside `rsync -n -r` over ssh comparing the same two
// trees. Two shapes: 2,000 folders with three files each, and one folder
// holding 19,999 files (with its root, the most a local walk may yield).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "runtime/deadline.h"
#include "runtime/process.h"
#include "sftp_sync/sync_plan.h"
#include "ssh/session.h"
#include "ssh/ssh_test_env.h"
#include "text/uuid.h"
#include "openssh_reference.h"

namespace {

// The shape of both trees: `folders` folders of `files` files each, or, with
// no folders, `files` files right in the root.
struct Shape {
  int folders;
  int files;
  int total() const { return std::max(folders, 1) * files; }
};
constexpr Shape kNested{2'000, 3};
constexpr Shape kFlat{0, 19'999};

struct Trees {
  qv::test::SshTestServer server;
  std::shared_ptr<qv::SshConnection> connection;
  std::shared_ptr<qv::SftpClient> sftp;
  std::filesystem::path remote;
  std::filesystem::path local;
};

// Both trees hold the same files with the same times, so the plan is empty:
// what is measured is the walk and the comparison.
void make_tree(const std::filesystem::path& root, const Shape& shape, uid_t owner, gid_t group) {
  std::filesystem::create_directories(root);
  ::chown(root.c_str(), owner, group);
  for (int i = 0; i < std::max(shape.folders, 1); ++i) {
    const std::filesystem::path folder =
        shape.folders == 0 ? root : root / ("group-" + std::to_string(i / 100)) / ("folder-" + std::to_string(i));
    std::filesystem::create_directories(folder);
    for (int j = 0; j < shape.files; ++j) {
      const std::filesystem::path file = folder / ("file-" + std::to_string(j) + ".txt");
      std::ofstream(file) << "content " << i << " " << j;
      const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    ::lchown(entry.path().c_str(), owner, group);
  }
}

Trees* make_trees(const Shape& shape) {
  if (!std::getenv("QV_TEST_SSH_PORT")) return nullptr;
  auto* t = new Trees;
  t->server = qv::test::ssh_test_server();
  t->connection = qv::test::password_connection(t->server.port);
  t->sftp = qv::open_sftp_subsystem(*t->connection, std::nullopt, qv::deadline_after(std::chrono::seconds(20))).client;
  struct stat home {};
  ::stat(t->server.home.c_str(), &home);
  t->remote = std::filesystem::path(t->server.home) / ("sync-bench-" + qv::text::new_uuid_v4());
  char pattern[] = "/tmp/qv-sync-bench-XXXXXX";
  t->local = std::filesystem::path(::mkdtemp(pattern)) / "tree";
  make_tree(t->remote, shape, home.st_uid, home.st_gid);
  make_tree(t->local, shape, ::getuid(), ::getgid());
  return t;
}

void remove_trees(Trees* t) {
  if (!t) return;
  std::filesystem::remove_all(t->remote);
  std::filesystem::remove_all(t->local.parent_path());
}

// Each shape is made on first use and removed at exit.
std::map<const Shape*, Trees*>& made_trees() {
  static std::map<const Shape*, Trees*> made;
  return made;
}

Trees* trees(const Shape& shape) {
  auto& made = made_trees();
  if (made.empty()) {
    std::atexit([] {
      for (const auto& [shape, t] : made_trees()) remove_trees(t);
    });
  }
  const auto [it, inserted] = made.try_emplace(&shape, nullptr);
  if (inserted) it->second = make_trees(shape);
  return it->second;
}

void BM_SyncPreview(benchmark::State& state, const Shape* shape, qv::SyncDirection direction) {
  Trees* t = trees(*shape);
  if (!t) return state.SkipWithError("start scripts/test-services first");
  for (auto _ : state) {
    const qv::SftpSyncPlan plan = qv::build_sftp_sync_plan(*t->sftp, t->local.string(), t->remote.string(), direction);
    if (!plan.entries.empty() || plan.unchanged_files != static_cast<std::uint64_t>(shape->total())) {
      return state.SkipWithError("unexpected plan");
    }
  }
  state.counters["files"] = shape->total();
}

// The remote walk alone, one folder listing at a time or several at once.
void BM_RemoteWalk(benchmark::State& state) {
  Trees* t = trees(kNested);
  if (!t) return state.SkipWithError("start scripts/test-services first");
  const auto lister = qv::sftp_folder_lister(*t->sftp);
  for (auto _ : state) {
    const qv::SyncTree tree =
        qv::walk_remote_sync_tree(lister, t->remote.string(), {}, static_cast<unsigned>(state.range(0)));
    if (tree.size() != static_cast<std::size_t>(kNested.total())) return state.SkipWithError("unexpected tree");
  }
}

void BM_LocalWalk(benchmark::State& state, const Shape* shape) {
  Trees* t = trees(*shape);
  if (!t) return state.SkipWithError("start scripts/test-services first");
  for (auto _ : state) benchmark::DoNotOptimize(qv::walk_local_sync_tree(t->local.string()));
}

// rsync in dry-run mode over ssh to the same server, including its own
// connection set-up (what a user running it by hand pays).
void BM_RsyncDryRun(benchmark::State& state, const Shape* shape) {
  Trees* t = trees(*shape);
  if (!t) return state.SkipWithError("start scripts/test-services first");
  const std::string ssh = qv::bench::ssh_command_text(t->server);
  qv::ProcessSpec spec;
  spec.program = "rsync";
  spec.args = {"-n", "-r", "-e", ssh, t->local.string() + "/",
               t->server.user + "@127.0.0.1:" + t->remote.string() + "/"};
  for (auto _ : state) {
    auto result = qv::run_and_capture(spec, std::chrono::seconds(120));
    if (!result || result.value().exit_code != 0) return state.SkipWithError("rsync failed");
  }
}

BENCHMARK_CAPTURE(BM_SyncPreview, nested_upload, &kNested, qv::SyncDirection::Upload)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SyncPreview, nested_download, &kNested, qv::SyncDirection::Download)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RemoteWalk)->Arg(1)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalWalk, nested, &kNested)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RsyncDryRun, nested, &kNested)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_CAPTURE(BM_SyncPreview, flat_upload, &kFlat, qv::SyncDirection::Upload)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SyncPreview, flat_download, &kFlat, qv::SyncDirection::Download)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalWalk, flat, &kFlat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RsyncDryRun, flat, &kFlat)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
