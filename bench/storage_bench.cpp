// Save and load of a 1 MiB store document, the size of a large profile or API
// client store; the reference is a plain write(2)+fsync of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "json/decode.h"
#include "storage/json_store.h"

namespace {

struct Row {
  std::string id;
  std::string name;
  std::uint64_t port = 0;
  std::vector<std::string> tags;
};

}  // namespace

template <>
struct qv::json::Codec<Row> : qv::json::Record<Row> {
  static constexpr std::string_view name = "Row";
  static constexpr auto fields = std::tuple{Field{"id", &Row::id}, Field{"name", &Row::name},
                                            Field{"port", &Row::port}, Field{"tags", &Row::tags}};
};

namespace {

std::vector<Row> one_mebibyte_of_rows() {
  std::vector<Row> rows;
  std::size_t bytes = 0;
  for (std::uint64_t i = 0; bytes < (1u << 20); ++i) {
    Row row{"3f6c1a2e-0000-4000-8000-" + std::to_string(100000000000 + i), "servidor de produção " + std::to_string(i),
            22 + i % 1000, {"web", "db", "eu-west"}};
    bytes += qv::store_text(row).size();
    rows.push_back(std::move(row));
  }
  return rows;
}

std::filesystem::path bench_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
  return mkdtemp(pattern.data());
}

void BM_SaveStore(benchmark::State& state) {
  const auto rows = one_mebibyte_of_rows();
  const auto dir = bench_dir();
  for (auto _ : state) qv::save_json_store(dir / "store.json", rows);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(dir / "store.json")));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveStore)->Unit(benchmark::kMillisecond);

void BM_LoadStore(benchmark::State& state) {
  const auto dir = bench_dir();
  qv::save_json_store(dir / "store.json", one_mebibyte_of_rows());
  for (auto _ : state) {
    auto rows = qv::load_json_store<std::vector<Row>>(dir / "store.json", {});
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(dir / "store.json")));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadStore)->Unit(benchmark::kMillisecond);

// Reference: the same bytes written with write(2) and fsync, no JSON work.
void BM_RawWriteFsync(benchmark::State& state) {
  const auto dir = bench_dir();
  const std::string text = qv::store_text(one_mebibyte_of_rows());
  for (auto _ : state) {
    const int fd = ::open((dir / "raw.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    benchmark::DoNotOptimize(::write(fd, text.data(), text.size()));
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawWriteFsync)->Unit(benchmark::kMillisecond);

}  // namespace
