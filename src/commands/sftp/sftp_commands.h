#pragma once

#include "shell/command_table.h"

namespace qv {

// The remote file commands.
void register_sftp_commands(CommandTable& table);

}  // namespace qv
