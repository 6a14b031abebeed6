#pragma once

#include "shell/command_table.h"

namespace qv {

// Uploads, downloads and their cancellation.
void register_sftp_transfer_commands(CommandTable& table);

}  // namespace qv
