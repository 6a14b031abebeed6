#pragma once

#include "shell/command_table.h"

namespace qv {

// ssh_performance_snapshot and ssh_performance_reset.
void register_performance_commands(CommandTable& table);

}  // namespace qv
