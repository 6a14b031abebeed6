// The reply of every connection health probe (SSH, database, S3): how long
// one request took and when it was taken.
#pragma once

#include <cstdint>

#include "json/json_fwd.h"

namespace qv {

struct LatencySample {
  std::uint64_t rtt_ms = 0;
  std::uint64_t sampled_at_ms = 0;
};

// {"rttMs": ..., "sampledAtMs": ...}, in this order.
Json serialize_latency_sample(std::uint64_t rtt_ms, std::uint64_t sampled_at_ms);

// Milliseconds since the Unix epoch on the system clock, 0 before it.
std::uint64_t unix_time_ms();

}  // namespace qv
