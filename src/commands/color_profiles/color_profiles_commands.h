#pragma once

#include "shell/command_table.h"

namespace qv {

// The colour profile commands (list, activation, create, update, duplicate,
// delete, import and export) and the keybinding commands (snapshot, set,
// reset, import and export).
void register_color_profiles_commands(CommandTable& table);

}  // namespace qv
