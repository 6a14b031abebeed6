#pragma once

#include <string>

#include "shell/command_table.h"

namespace qv {

class App;

// forward_start, forward_list and forward_stop.
void register_forward_commands(CommandTable& table);

// The window-close release of forwards and database tunnel entries.
void release_window_forward_state(App& app, const std::string& window_label);

}  // namespace qv
