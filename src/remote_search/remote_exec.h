// One shell line run over the connected session of a scope key, raced
// against a cancellation token and a time limit, with standard output
// streamed to a consumer as it arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancellation.h"
#include "ssh_exec/ssh_exec.h"

namespace qv {

class SshSessionRegistry;

struct RemoteExecRequest {
  // The window's profile whose connected session runs the line.
  WindowProfileKey scope;
  std::string_view command_line;
  std::chrono::milliseconds time_limit{0};
  CancellationToken cancel;
  // Receives each standard output chunk in arrival order, which is then not
  // kept in stdout_text; may be empty.
  std::function<void(std::string_view)> on_stdout;
  // The validation error's text when no session of the key is connected.
  std::string_view no_session_message = "Conecte este perfil SSH no Quorvalent antes de pesquisar no servidor.";
};

// Throws AppError: canceled "Pesquisa cancelada." when the token fires first
// (the command is stopped on the server), the time-out error,
// the validation error `no_session_message` when no session of the key is
// connected, or the SSH failure. Each stream keeps at most
// kPlaceCommandOutputLimit bytes; `truncated` tells that some were dropped.
SshExecOutput run_remote_search_command(SshSessionRegistry& registry, const RemoteExecRequest& request);

}  // namespace qv
