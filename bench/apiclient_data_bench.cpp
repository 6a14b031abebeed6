// The API client's store document beside Python's json module: a generated
// "api_client.json" of 1,000 requests, 50 environments and 200 history
// entries with request snapshots (about 5 MB). Reported as medians:
//   load   deserialize_api_client_data of the file's text   vs json.load
//   write  serialize_api_client_data, written to a file      vs json.dump(indent=2)
//   clone  clone_api_client_data                             vs our load
// Python times only its own work, inside one interpreter (no start-up).
//
//   bench_apiclient_data [--runs N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apiclient/data.h"
#include "apiclient_document.h"

namespace {

using qv::bench::generated_document;

template <class F>
double median_ms(int runs, F&& work) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Python's medians for json.load and json.dump(indent=2) of `file`, in ms.
bool python_reference(const std::filesystem::path& file, int runs, double& load_ms, double& dump_ms) {
  const std::string script =
      "import json,sys,time,statistics\n"
      "path,runs=sys.argv[1],int(sys.argv[2])\n"
      "loads=[];dumps=[]\n"
      "for _ in range(runs):\n"
      "  t=time.perf_counter()\n"
      "  with open(path,encoding='utf-8') as f: doc=json.load(f)\n"
      "  loads.append(time.perf_counter()-t)\n"
      "for _ in range(runs):\n"
      "  t=time.perf_counter()\n"
      "  with open(path+'.py.out','w',encoding='utf-8') as f: json.dump(doc,f,indent=2,ensure_ascii=False)\n"
      "  dumps.append(time.perf_counter()-t)\n"
      "print(statistics.median(loads)*1000, statistics.median(dumps)*1000)\n";
  const std::filesystem::path script_path = file.string() + ".py";
  std::ofstream(script_path) << script;
  const std::string command = "python3 '" + script_path.string() + "' '" + file.string() + "' " + std::to_string(runs);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return false;
  const int read = std::fscanf(pipe, "%lf %lf", &load_ms, &dump_ms);
  return ::pclose(pipe) == 0 && read == 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qv-apiclient-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "api_client.json";

  const qv::ApiClientData document = generated_document();
  const std::string text = qv::serialize_api_client_data(document);
  std::ofstream(file, std::ios::binary) << text;
  std::printf("api_client.json: %zu bytes (%.2f MB), %zu requests, %zu environments, %zu history entries\n",
              text.size(), text.size() / 1e6, document.requests.size(), document.environments.size(),
              document.history.size());

  const double load = median_ms(runs, [&] {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    qv::ApiClientData data = qv::deserialize_api_client_data(bytes.str());
    if (data.requests.size() != document.requests.size()) std::abort();
  });
  const double write = median_ms(runs, [&] {
    const std::string written = qv::serialize_api_client_data(document);
    std::ofstream(dir / "ours.out", std::ios::binary) << written;
  });
  const double clone = median_ms(runs, [&] {
    qv::ApiClientData copy = qv::clone_api_client_data(document);
    if (copy.history.size() != document.history.size()) std::abort();
  });

  double python_load = 0;
  double python_dump = 0;
  const bool python = python_reference(file, runs, python_load, python_dump);
  std::printf("%-6s %10s %12s %8s\n", "step", "ours ms", "reference ms", "ratio");
  if (python) {
    std::printf("%-6s %10.1f %12.1f %8.2f   (json.load)\n", "load", load, python_load, load / python_load);
    std::printf("%-6s %10.1f %12.1f %8.2f   (json.dump indent=2)\n", "write", write, python_dump, write / python_dump);
  } else {
    std::printf("python3 is not available; load %.1f ms, write %.1f ms\n", load, write);
  }
  std::printf("%-6s %10.1f %12.1f %8.2f   (our load)\n", "clone", clone, load, clone / load);
  std::filesystem::remove_all(dir);
  return 0;
}
