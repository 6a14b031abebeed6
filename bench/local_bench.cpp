// Local files at scale: listing a folder of 100,000 entries beside `ls -lU`,
// and the size of a tree of 200,000 files in 2,000 folders beside `du -sb` on
// the same tree; and the save of a 10 MiB file through the atomic writer that
// every local save uses, beside `cp` of the same bytes to a new name and `mv`.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "local/local_files.h"
#include "local/local_listing.h"
#include "local/local_paths.h"

namespace {
namespace fs = std::filesystem;

// Folders made once per run under the system temporary folder.
struct Trees {
  Trees() {
    std::string pattern = (fs::temp_directory_path() / "qv-local-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    base = pattern;
    flat = base / "flat";
    fs::create_directory(flat);
    for (int i = 0; i < 100000; ++i) touch(flat / ("entry-" + std::to_string(i) + ".txt"), i % 97);
    tree = base / "tree";
    for (int d = 0; d < 2000; ++d) {
      const fs::path folder = tree / ("group-" + std::to_string(d / 50)) / ("dir-" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f) touch(folder / ("f" + std::to_string(f)), (d + f) % 4096);
    }
    qv::authorize_local_root(roots, base.string());
  }
  ~Trees() { fs::remove_all(base); }

  static void touch(const fs::path& path, int size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::abort();
    if (size > 0 && ::ftruncate(fd, size) != 0) std::abort();
    ::close(fd);
  }

  fs::path base, flat, tree;
  qv::AuthorizedLocalRoots roots;
};

Trees& trees() {
  static Trees instance;
  return instance;
}

void BM_ListFolderOf100000(benchmark::State& state) {
  Trees& t = trees();
  for (auto _ : state) {
    auto entries = qv::list_local_dir(t.roots, t.base.string(), t.flat.string());
    benchmark::DoNotOptimize(entries.data());
    if (entries.size() != 100000) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_ListFolderOf100000)->Unit(benchmark::kMillisecond);

// The reference for the listing: ls reading the same metadata per entry.
void BM_LsOfFolderOf100000(benchmark::State& state) {
  Trees& t = trees();
  const std::string command = "ls -lU --time-style=full-iso '" + t.flat.string() + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("ls failed");
  }
}
BENCHMARK(BM_LsOfFolderOf100000)->Unit(benchmark::kMillisecond);

void BM_PathSizesOfTree(benchmark::State& state) {
  Trees& t = trees();
  for (auto _ : state) {
    auto sizes = qv::measure_local_paths(t.roots, {t.tree.string()});
    benchmark::DoNotOptimize(sizes.data());
    if (!sizes[0]) state.SkipWithError("not measured");
  }
}
BENCHMARK(BM_PathSizesOfTree)->Unit(benchmark::kMillisecond);

// The reference: du in apparent bytes over the same tree.
void BM_DuSbOfTree(benchmark::State& state) {
  Trees& t = trees();
  const std::string command = "du -sb '" + t.tree.string() + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("du failed");
  }
}
BENCHMARK(BM_DuSbOfTree)->Unit(benchmark::kMillisecond);

// One folder with a 10 MiB private file, replaced by each save.
struct SaveTarget {
  SaveTarget() : bytes(10u << 20, 'q') {
    std::string pattern = (fs::temp_directory_path() / "qv-local-save-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    base = pattern;
    target = base / "grande.txt";
    source = base / "fonte.txt";
    for (const fs::path& path : {target, source}) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
      ::close(fd);
    }
  }
  ~SaveTarget() { fs::remove_all(base); }
  fs::path base, target, source;
  std::string bytes;
};

SaveTarget& save_target() {
  static SaveTarget instance;
  return instance;
}

void BM_Save10MiBFile(benchmark::State& state) {
  SaveTarget& t = save_target();
  for (auto _ : state) {
    qv::AtomicLocalFile file = qv::open_atomic_local_file(t.target);
    file.set_permissions(0600);
    file.write(t.bytes);
    qv::flush_and_rename_local_file(std::move(file));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(t.bytes.size()));
}
BENCHMARK(BM_Save10MiBFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: what an editor's save costs at least, a synced copy to a
// new name and a rename over the target.
void BM_CpSyncMv10MiBFile(benchmark::State& state) {
  SaveTarget& t = save_target();
  const std::string temp = (t.base / ".copy").string();
  const std::string command = "cp '" + t.source.string() + "' '" + temp + "' && sync '" + temp + "' && mv '" + temp +
                              "' '" + t.target.string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
  }
}
BENCHMARK(BM_CpSyncMv10MiBFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
