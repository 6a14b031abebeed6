#pragma once

#include "shell/command_table.h"

namespace qv {

// The local file commands.
void register_local_commands(CommandTable& table);

}  // namespace qv
