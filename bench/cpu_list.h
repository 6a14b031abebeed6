// Processor lists as taskset -c takes them ("0-3", "0,2,5-7"), for the
// benchmarks that pin both sides of a comparison to the same processors.
#pragma once

#include <sched.h>

#include <cstdlib>
#include <string>

namespace qv::bench {

inline bool parse_cpu_list(const std::string& list, cpu_set_t& set) {
  CPU_ZERO(&set);
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string part = list.substr(at, end - at);
    at = end + 1;
    char* rest = nullptr;
    const long first = std::strtol(part.c_str(), &rest, 10);
    long last = first;
    if (rest == part.c_str()) return false;
    if (*rest == '-') {
      const char* from = rest + 1;
      last = std::strtol(from, &rest, 10);
      if (rest == from) return false;
    }
    if (*rest != 0 || first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
  }
  return CPU_COUNT(&set) > 0;
}

// Four of the processors this process may use (all of them when fewer).
inline std::string default_cpu_list() {
  std::string cpus;
  cpu_set_t allowed;
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 4; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpus += (taken++ ? "," : "") + std::to_string(cpu);
  }
  return cpus;
}

}  // namespace qv::bench
