// The SSH sessions of the application's state, for the command bodies of
// every area that works over a session.
#pragma once

#include "ssh/session_registry.h"
#include "state/app_state.h"

namespace qv {

// The registry, or the internal error naming it when the state has none.
inline SshSessionRegistry& require_ssh_sessions(const AppState& state) {
  return state.require<SshSessionRegistry>("registro de sessões SSH não inicializado");
}

}  // namespace qv
