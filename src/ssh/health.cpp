#include "ssh/health.h"

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "runtime/deadline.h"
#include "ssh/session_registry.h"
#include "ssh/sftp_client.h"
#include "ssh/transport.h"

namespace qv {

LatencySample ssh_health_probe(SshSessionRegistry& registry, const std::string& session_id,
                               const std::string& window_label) {
  require_window_session(registry, session_id, window_label);
  const auto start = std::chrono::steady_clock::now();
  const std::shared_ptr<SftpClient> sftp = session_sftp_client(registry, session_id);
  try {
    sftp->realpath(".", SftpCall{start + kHealthProbeWait.get(), nullptr});
  } catch (const SftpError& failure) {
    if (failure.kind == SftpError::Kind::Timeout) throw timeout_error();
    throw app_error_from_sftp(failure.what());
  }
  LatencySample sample;
  sample.rtt_ms = elapsed_ms(start);
  registry.performance->record("connection.health_probe", sample.rtt_ms, 0, 1, 1);
  sample.sampled_at_ms = unix_time_ms();
  return sample;
}

}  // namespace qv
