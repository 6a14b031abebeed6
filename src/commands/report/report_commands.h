#pragma once

#include "shell/command_table.h"

namespace qv {

// The settings backup's export, read, apply and cancel, and the support
// channel: bug reports, support and resource diagnostics.
void register_report_commands(CommandTable& table);

}  // namespace qv
