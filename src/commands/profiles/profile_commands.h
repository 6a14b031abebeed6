// The UI's commands over connection profiles, profile folders and saved
// commands.
#pragma once

#include "shell/command_table.h"

namespace qv {

void register_profiles_commands(CommandTable& table);

}  // namespace qv
