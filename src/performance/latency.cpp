#include "performance/latency.h"

#include <chrono>

#include "json/json.h"

namespace qv {

Json serialize_latency_sample(std::uint64_t rtt_ms, std::uint64_t sampled_at_ms) {
  Json sample = Json::object();
  sample["rttMs"] = rtt_ms;
  sample["sampledAtMs"] = sampled_at_ms;
  return sample;
}

std::uint64_t unix_time_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace qv
