#pragma once

#include <memory>
#include <string>

#include "shell/command_table.h"
#include "workspace_trust/revocation.h"

namespace qv {

class LocalTerminalRevocation;

class App;

// local_open_terminal, local_terminal_input, local_terminal_resize and
// local_close_terminal.
void register_terminal_commands(CommandTable& table);

// The window-close release of local terminals: every terminal of the window
// is closed (each still reports "local://terminal-closed" to that label).
void release_window_local_terminals(App& app, const std::string& window_label);

// On revocation, the workspace's local terminals close first, for every
// revoked workspace before anything else.
RevocationStage local_terminal_revocation_stage(std::weak_ptr<LocalTerminalRevocation> owner);

}  // namespace qv
