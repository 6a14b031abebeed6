#pragma once

#include <string>

#include "shell/command_table.h"

namespace qv {

class App;

// connect, disconnect, confirm_fingerprint, ssh_config_preview and
// ssh_health_probe.
void register_session_commands(CommandTable& table);

// The window-close release of SSH sessions: every session the window owned
// is closed and reported "disconnected" to that window's label.
void release_window_ssh_sessions(App& app, const std::string& window_label);

}  // namespace qv
