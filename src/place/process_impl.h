// How the place handle runs programs on either side.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "place/process.h"
#include "runtime/cancellation.h"

namespace qv {

class SshSessionRegistry;

// A local child in `cwd`, its group killed when `stop` fires. Throws
// PlaceStartError when it cannot be started.
StdioProcess local_stdio_process(const PlaceCommand& command, const std::string& cwd, const CancellationToken& stop);
PlaceCommandOutput run_local_command(const PlaceCommand& command, const std::string& cwd,
                                     std::optional<std::chrono::milliseconds> timeout, const CancellationToken& cancel);
// On the live session `session_id`, in `cwd` on its server.
PlaceCommandOutput run_remote_command(SshSessionRegistry& sessions, const std::string& session_id,
                                      const PlaceCommand& command, const std::string& cwd,
                                      std::optional<std::chrono::milliseconds> timeout,
                                      const CancellationToken& cancel);

}  // namespace qv
