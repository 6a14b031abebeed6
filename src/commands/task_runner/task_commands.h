#pragma once

#include "shell/command_table.h"

namespace qv {

// task_catalog, task_start, task_snapshot, task_stop and
// task_clear_finished; closing a window stops the runs it started.
void register_task_runner_commands(CommandTable& table);

}  // namespace qv
