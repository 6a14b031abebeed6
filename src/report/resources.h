// How much memory and processor time the application uses: its own process
// and every process descended from it (the browser processes that render its
// windows above all), read from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_fwd.h"
#include "runtime/sync.h"
#include "runtime/waits.h"

namespace qv {

// The executable name of the browser processes that host the windows.
inline constexpr std::string_view kWebviewProcessName = "chromium";
inline constexpr std::string_view kCpuSampleLockPoisoned = "lock de amostra de CPU envenenado";
// Two samples closer than this give no processor share: too short an
// interval says more about the clock tick than about the load.
inline constexpr NamedWait kCpuSampleMinInterval{"report.cpu_sample_min_interval", std::chrono::milliseconds(100)};

struct ResourceUsage {
  bool available = false;
  bool complete = false;
  std::uint32_t process_count = 0;
  std::uint32_t measured_process_count = 0;
  std::uint32_t webview_process_count = 0;
  std::optional<double> cpu_percent;
  std::uint64_t working_set_bytes = 0;
  std::uint64_t private_bytes = 0;
  std::uint64_t native_working_set_bytes = 0;
  std::uint64_t native_private_bytes = 0;
  std::uint64_t webview_working_set_bytes = 0;
  std::uint64_t webview_private_bytes = 0;
};

// The figures of one process: resident set, private bytes (clean and dirty
// private pages) and processor time (user plus system) in 100 ns units.
struct ProcessMetrics {
  std::string name;
  std::uint32_t pid = 0;
  std::uint64_t working_set_bytes = 0;
  std::uint64_t private_bytes = 0;
  std::uint64_t cpu_time_100ns = 0;
};

// The previous measurement, against which the next one's processor share is
// computed; one per application, shared by both diagnostics.
class CpuSampleStore {
 public:
  struct Sample {
    std::vector<std::uint32_t> pids;  // ascending
    std::chrono::steady_clock::time_point taken;
    std::uint64_t cpu_time_100ns = 0;
  };
  Guarded<std::optional<Sample>> last{std::string(kCpuSampleLockPoisoned)};
};

// Measures the process `root` (this process by default) and its descendants;
// never fails: nothing readable gives the unavailable record.
ResourceUsage measure_process_resources(CpuSampleStore& samples, pid_t root = 0);
// One process's figures; nothing when it is gone or cannot be read.
std::optional<ProcessMetrics> measure_process(const std::string& name, std::uint32_t pid);

Json resource_usage_json(const ResourceUsage& usage);

}  // namespace qv
