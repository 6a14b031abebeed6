// The workspace trust store of the application's state, for the command
// bodies of every area that asks whether a workspace is trusted.
#pragma once

#include "state/app_state.h"
#include "workspace_trust/store.h"

namespace qv {

// The store, or the internal error naming it when the state has none.
inline WorkspaceTrustStore& require_trust_store(const AppState& state) {
  return state.require<WorkspaceTrustStore>("workspace trust não inicializado");
}

}  // namespace qv
