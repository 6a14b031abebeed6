// The embedded browser's commands: opening a page, its sessions, capture,
// history, page reading and element picking.
#pragma once

#include "shell/command_table.h"

namespace qv {

void register_browser_commands(CommandTable& table);

}  // namespace qv
