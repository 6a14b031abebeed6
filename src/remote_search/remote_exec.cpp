#include "remote_search/remote_exec.h"

#include <algorithm>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "place/process.h"
#include "ssh/connection.h"
#include "ssh/session_registry.h"
#include "ssh_exec/ssh_exec.h"

namespace qv {

SshExecOutput run_remote_search_command(SshSessionRegistry& registry, const RemoteExecRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  if (request.cancel.is_cancelled()) throw search_canceled_error();
  const std::optional<std::string> session_id = find_connected_profile_session(registry, request.scope);
  if (!session_id) {
    throw validation_error(request.no_session_message);
  }
  PlaceRunOptions run;
  run.timeout = std::clamp(request.time_limit, std::chrono::milliseconds(1),
                           std::chrono::milliseconds(std::chrono::seconds(120)));
  // A consumer sees every byte, so nothing of the stream is lost and no
  // second copy is kept that could count as dropped output.
  run.on_stdout = request.on_stdout;
  const PlaceCommandOutput ran = run_remote_line(registry, *session_id, request.command_line, run, request.cancel);
  if (ran.cancelled) throw search_canceled_error();
  if (ran.timed_out) throw timeout_error();
  SshExecOutput output = text_output_of(ran);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  registry.performance->record("ssh.exec", static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count())),
                               ran.stdout_bytes.size() + ran.stderr_bytes.size(), 1, 2);
  return output;
}

}  // namespace qv
