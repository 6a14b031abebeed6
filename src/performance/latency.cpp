#include "performance/latency.h"

#include <chrono>

#include "json/decode.h"
#include "json/json.h"

namespace qv {
namespace {

struct LatencySampleForm {
  static constexpr std::string_view name = "LatencySample";
  static constexpr auto fields = std::tuple{json::Field{"rttMs", &LatencySample::rtt_ms},
                                            json::Field{"sampledAtMs", &LatencySample::sampled_at_ms}};
};

}  // namespace

Json serialize_latency_sample(std::uint64_t rtt_ms, std::uint64_t sampled_at_ms) {
  return json::Record<LatencySample, LatencySampleForm>::encode(LatencySample{rtt_ms, sampled_at_ms});
}

std::uint64_t unix_time_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace qv
