#pragma once

#include "shell/command_table.h"

namespace qv {

// workspace_search_remote_start.
void register_remote_search_commands(CommandTable& table);

}  // namespace qv
