#include "report/resources.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "json/json.h"
#include "report/records_json.h"
#include "runtime/fd_io.h"
#include "text/unicode.h"

namespace qv {
namespace {

struct ProcEntry {
  std::string name;
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
};

std::optional<std::string> read_proc_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The fields of /proc/PID/stat after the name: the name sits in parentheses
// and may itself hold spaces and parentheses, so it ends at the last ")".
struct StatLine {
  std::string name;
  std::vector<std::string_view> fields;  // from field 3 (state) on
};

std::optional<StatLine> read_stat(std::uint32_t pid, std::string& storage) {
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  storage = std::move(*text);
  const std::size_t open = storage.find('(');
  const std::size_t close = storage.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine out;
  out.name = storage.substr(open + 1, close - open - 1);
  std::string_view rest = std::string_view(storage).substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \n");
    out.fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return out;
}

// Every process, in the order the listing gives them.
std::optional<std::vector<ProcEntry>> list_processes() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  std::vector<ProcEntry> out;
  std::string storage;
  while (const dirent* entry = ::readdir(dir)) {
    const auto pid = parse_number(entry->d_name);
    if (!pid || *pid == 0 || *pid > UINT32_MAX) continue;
    const auto stat = read_stat(static_cast<std::uint32_t>(*pid), storage);
    // Gone since the listing: not part of this snapshot.
    if (!stat || stat->fields.size() < 2) continue;
    const auto parent = parse_number(stat->fields[1]);
    out.push_back({stat->name, static_cast<std::uint32_t>(*pid), static_cast<std::uint32_t>(parent.value_or(0))});
  }
  ::closedir(dir);
  if (out.empty()) return std::nullopt;
  return out;
}

// "Key:   1234 kB" lines of /proc status files, in bytes.
std::optional<std::uint64_t> kib_field(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
      const auto value = parse_number(line.substr(0, line.find(' ')));
      if (value) return *value * 1024;
      return std::nullopt;
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool is_webview(std::string_view name) { return text::ascii_lower(name) == kWebviewProcessName; }

std::uint32_t online_processors() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<std::uint32_t>(count) : 1;
}

// Processor share of the measured processes since the stored sample, which
// the current one replaces.
std::optional<double> cpu_share(CpuSampleStore& samples, CpuSampleStore::Sample current) {
  std::optional<CpuSampleStore::Sample> previous;
  try {
    auto last = samples.last.lock();
    previous = std::exchange(*last, current);
  } catch (const LockPoisoned&) {
    return std::nullopt;
  }
  if (!previous || previous->pids != current.pids || current.cpu_time_100ns < previous->cpu_time_100ns) {
    return std::nullopt;
  }
  const double elapsed = std::chrono::duration<double>(current.taken - previous->taken).count();
  if (elapsed < std::chrono::duration<double>(kCpuSampleMinInterval.get()).count()) return std::nullopt;
  const double busy = static_cast<double>(current.cpu_time_100ns - previous->cpu_time_100ns) / 10'000'000.0;
  const double percent = std::min(100.0, busy / elapsed / online_processors() * 100.0);
  if (!std::isfinite(percent)) return std::nullopt;
  return percent;
}

}  // namespace

std::optional<ProcessMetrics> measure_process(const std::string& name, std::uint32_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  const auto status = read_proc_file(base + "/status");
  const auto rollup = read_proc_file(base + "/smaps_rollup");
  if (!status || !rollup) return std::nullopt;
  const auto resident = kib_field(*status, "VmRSS");
  const auto clean = kib_field(*rollup, "Private_Clean");
  const auto dirty = kib_field(*rollup, "Private_Dirty");
  // A process without memory figures (a zombie, one being torn down) is not measured.
  if (!resident || !clean || !dirty) return std::nullopt;
  ProcessMetrics out{name, pid, *resident, *clean + *dirty, 0};
  std::string storage;
  if (const auto stat = read_stat(pid, storage); stat && stat->fields.size() > 12) {
    // utime and stime (fields 14 and 15) in clock ticks.
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    const std::uint64_t ticks =
        saturating_add(parse_number(stat->fields[11]).value_or(0), parse_number(stat->fields[12]).value_or(0));
    if (ticks_per_second > 0) {
      const auto per_tick = static_cast<std::uint64_t>(10'000'000 / ticks_per_second);
      out.cpu_time_100ns = ticks > UINT64_MAX / per_tick ? UINT64_MAX : ticks * per_tick;
    }
  }
  return out;
}

ResourceUsage measure_process_resources(CpuSampleStore& samples, pid_t root) {
  const auto own = static_cast<std::uint32_t>(root > 0 ? root : ::getpid());
  const auto processes = list_processes();
  if (!processes) return {};

  std::set<std::uint32_t> family{own};
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcEntry& entry : *processes) {
      if (family.contains(entry.parent) && family.insert(entry.pid).second) grew = true;
    }
  }
  ResourceUsage usage;
  std::vector<ProcessMetrics> measured;
  for (const ProcEntry& entry : *processes) {
    if (!family.contains(entry.pid)) continue;
    ++usage.process_count;
    if (auto metrics = measure_process(entry.name, entry.pid)) measured.push_back(std::move(*metrics));
  }
  if (measured.empty()) return {};

  CpuSampleStore::Sample current;
  current.taken = std::chrono::steady_clock::now();
  for (const ProcessMetrics& metrics : measured) {
    usage.working_set_bytes = saturating_add(usage.working_set_bytes, metrics.working_set_bytes);
    usage.private_bytes = saturating_add(usage.private_bytes, metrics.private_bytes);
    if (metrics.pid == own) {
      usage.native_working_set_bytes = metrics.working_set_bytes;
      usage.native_private_bytes = metrics.private_bytes;
    }
    if (is_webview(metrics.name)) {
      ++usage.webview_process_count;
      usage.webview_working_set_bytes = saturating_add(usage.webview_working_set_bytes, metrics.working_set_bytes);
      usage.webview_private_bytes = saturating_add(usage.webview_private_bytes, metrics.private_bytes);
    }
    current.pids.push_back(metrics.pid);
    current.cpu_time_100ns = saturating_add(current.cpu_time_100ns, metrics.cpu_time_100ns);
  }
  std::sort(current.pids.begin(), current.pids.end());
  usage.measured_process_count = static_cast<std::uint32_t>(measured.size());
  usage.available = true;
  usage.complete = usage.measured_process_count == usage.process_count;
  usage.cpu_percent = cpu_share(samples, std::move(current));
  return usage;
}

Json resource_usage_json(const ResourceUsage& usage) { return json::encode(usage); }

}  // namespace qv
