// The responsiveness of a connected session: one SFTP round trip (the
// canonical form of "."), timed.
#pragma once

#include <cstdint>
#include <string>

#include "performance/latency.h"
#include "runtime/waits.h"

namespace qv {

class SshSessionRegistry;

inline constexpr NamedWait kHealthProbeWait{"ssh.health_probe", std::chrono::seconds(5)};

// Throws AppError: the session look-ups' refusals, timeout_error after 5 s,
// app_error_from_sftp for an SFTP failure.
LatencySample ssh_health_probe(SshSessionRegistry& registry, const std::string& session_id,
                               const std::string& window_label);

}  // namespace qv
