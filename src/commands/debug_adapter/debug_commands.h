#pragma once

#include <memory>
#include <string>

#include "shell/command_table.h"
#include "workspace_trust/revocation.h"

namespace qv {

class DebugSessionRevocation;

class App;

// debug_catalog, debug_configurations, debug_snapshot, debug_start,
// debug_stop, debug_action, debug_select_frame, debug_load_variables and
// debug_toggle_breakpoint.
void register_debug_adapter_commands(CommandTable& table);

// The window-close release: the sessions the window started stop.
void release_window_debug_sessions(App& app, const std::string& window_label);

// On revocation, workspace by workspace, its debug sessions stop first.
RevocationStage debug_session_revocation_stage(std::weak_ptr<DebugSessionRevocation> owner);

}  // namespace qv
