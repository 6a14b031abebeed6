#pragma once

#include "shell/command_table.h"

namespace qv {

// Reading and editing workbooks in an authorised local folder or over SFTP.
void register_spreadsheet_commands(CommandTable& table);

}  // namespace qv
