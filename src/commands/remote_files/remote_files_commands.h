#pragma once

#include "shell/command_table.h"

namespace qv {

// workspace_files_remote.
void register_remote_files_commands(CommandTable& table);

}  // namespace qv
