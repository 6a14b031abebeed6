#pragma once

#include <string>

#include "shell/command_table.h"

namespace qv {

class App;

// debug_catalog, debug_configurations, debug_snapshot, debug_start,
// debug_stop, debug_action, debug_select_frame, debug_load_variables and
// debug_toggle_breakpoint.
void register_debug_adapter_commands(CommandTable& table);

// The window-close release: the sessions the window started stop.
void release_window_debug_sessions(App& app, const std::string& window_label);

}  // namespace qv
