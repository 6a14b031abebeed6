#pragma once

#include "commands/command_table.h"

namespace qv {

// The folder sync preview and apply.
void register_sftp_sync_commands(CommandTable& table);

}  // namespace qv
