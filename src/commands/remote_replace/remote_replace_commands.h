#pragma once

#include "shell/command_table.h"

namespace qv {

// workspace_replace_remote.
void register_remote_replace_commands(CommandTable& table);

}  // namespace qv
