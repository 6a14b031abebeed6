// Local files at scale: listing a folder of 100,000 entries beside `ls -lU`,
// and the size of a tree of 200,000 files in 2,000 folders beside `du -sb` on
// the same tree.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace
