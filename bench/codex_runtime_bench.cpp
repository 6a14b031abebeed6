// The runtime update's own work on a real package: the download from a
// registry, the SHA-512 check and the unpacking into a staging folder, and
// the layout check of the result (run at every app-server start). Driven by
// codex_runtime_bench.py, which serves the package and times the reference
// tools beside it.
//
//   bench_codex_runtime BASE_URL CA_FILE PACKAGE_PATH INTEGRITY VERSION WORK_DIR
//
// Prints one JSON object: install_seconds, peak_rss_kib, layout_seconds.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "codex/runtime_update/installation.h"
#include "codex/runtime_update/registry.h"
#include "errors/app_error.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s BASE_URL CA_FILE PACKAGE_PATH INTEGRITY VERSION WORK_DIR\n", argv[0]);
    return 2;
  }
  const std::string version = argv[5];
  const std::filesystem::path target = std::filesystem::path(argv[6]) / "stage";
  try {
    std::filesystem::create_directories(target);
    const auto start = Clock::now();
    const qv::CodexRegistryClient client = qv::build_registry_client({argv[1], argv[2]});
    std::string package = qv::fetch_registry_bytes(client, argv[3], qv::kCodexPackageLimit);
    qv::verify_codex_package_integrity(package, argv[4]);
    qv::unpack_codex_package(package, target, version);
    const double install = seconds_since(start);
    std::string().swap(package);
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);

    std::vector<double> layout;
    for (int run = 0; run < 3; ++run) {
      const auto begin = Clock::now();
      if (!qv::check_codex_installation_layout(target, version)) {
        std::fprintf(stderr, "layout check failed\n");
        return 1;
      }
      layout.push_back(seconds_since(begin));
    }
    std::sort(layout.begin(), layout.end());
    std::printf("{\"install_seconds\": %.3f, \"peak_rss_kib\": %ld, \"layout_seconds\": %.3f}\n", install,
                usage.ru_maxrss, layout[1]);
  } catch (const qv::AppError& error) {
    std::fprintf(stderr, "refused: %s\n", error.message.c_str());
    return 1;
  }
  return 0;
}
