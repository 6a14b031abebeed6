#pragma once

#include "shell/command_table.h"

namespace qv {

// The folder sync preview and apply.
void register_sftp_sync_commands(CommandTable& table);

}  // namespace qv
