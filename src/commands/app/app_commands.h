#pragma once

#include "shell/command_table.h"

namespace qv {

// app_runtime_info, write_system_clipboard_text and window_bootstrap.
void register_app_commands(CommandTable& table);

}  // namespace qv
