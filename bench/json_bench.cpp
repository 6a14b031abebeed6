// The strict reader on objects with many members (25,000 to 2 million keys,
// about 0.4 to 33 MB), beside Python's json.loads reading the same text, and
// beside nlohmann's own readers into an ordered and a sorted object.
//
// The python3 figures are json.loads alone, timed inside the interpreter (no
// start-up, no file read) in processor time, to set beside the CPU column of
// the others on a busy machine.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "json/decode.h"
#include "json/json.h"
#include "json/parse.h"
#include "runtime/process.h"

namespace {

std::string many_keys(std::int64_t count) {
  std::string text = "{";
  for (std::int64_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += "\"binding.command." + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += "}";
  return text;
}

void BM_StrictParse(benchmark::State& state) {
  const std::string text = many_keys(state.range(0));
  for (auto _ : state) {
    qv::json::Document document = qv::json::parse_document(text);
    if (document.value.size() != static_cast<std::size_t>(state.range(0))) return state.SkipWithError("wrong size");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// nlohmann's reader into the ordered object type looks each key up by a scan:
// quadratic, shown only up to 100,000 keys.
void BM_NlohmannOrdered(benchmark::State& state) {
  const std::string text = many_keys(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(qv::Json::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_NlohmannSorted(benchmark::State& state) {
  const std::string text = many_keys(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_PythonJsonLoads(benchmark::State& state) {
  const std::string text = many_keys(state.range(0));
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-json-bench-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return state.SkipWithError("no temporary file");
  ::close(fd);
  std::ofstream(pattern, std::ios::binary) << text;
  qv::ProcessSpec spec;
  spec.program = "python3";
  spec.args = {"-c",
               "import json, sys, time\n"
               "text = open(sys.argv[1]).read()\n"
               "start = time.process_time()\n"
               "json.loads(text)\n"
               "print(time.process_time() - start)\n",
               pattern};
  for (auto _ : state) {
    auto result = qv::run_and_capture(spec, std::chrono::seconds(120));
    if (!result || result.value().exit_code != 0) {
      state.SkipWithError("python3 failed");
      break;
    }
    state.SetIterationTime(std::strtod(result.value().stdout_bytes.c_str(), nullptr));
  }
  std::filesystem::remove(pattern);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_StrictParse)->Arg(25'000)->Arg(100'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonJsonLoads)->Arg(25'000)->Arg(100'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_NlohmannSorted)->Arg(25'000)->Arg(100'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannOrdered)->Arg(25'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
