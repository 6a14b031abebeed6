// The responsiveness of a connected session: one SFTP round trip (the
// canonical form of "."), timed.
#pragma once

#include <cstdint>
#include <string>

#include "json/json_fwd.h"
#include "runtime/waits.h"

namespace qv {

class SshSessionRegistry;

inline constexpr NamedWait kHealthProbeWait{"ssh.health_probe", std::chrono::seconds(5)};

struct LatencySample {
  std::uint64_t rtt_ms = 0;
  std::uint64_t sampled_at_ms = 0;
};

// {"rttMs": ..., "sampledAtMs": ...}; the database and S3 probes answer with
// the same record.
Json serialize_latency_sample(std::uint64_t rtt_ms, std::uint64_t sampled_at_ms);

// Milliseconds since the Unix epoch on the system clock, 0 before it.
std::uint64_t unix_time_ms();

// Throws AppError: the session look-ups' refusals, timeout_error after 5 s,
// app_error_from_sftp for an SFTP failure.
LatencySample ssh_health_probe(SshSessionRegistry& registry, const std::string& session_id,
                               const std::string& window_label);

}  // namespace qv
