#pragma once

#include <string>

#include "shell/command_table.h"

namespace qv {

class App;

// local_open_terminal, local_terminal_input, local_terminal_resize and
// local_close_terminal.
void register_terminal_commands(CommandTable& table);

// The window-close release of local terminals: every terminal of the window
// is closed (each still reports "local://terminal-closed" to that label).
void release_window_local_terminals(App& app, const std::string& window_label);

}  // namespace qv
