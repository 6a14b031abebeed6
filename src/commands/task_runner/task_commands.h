#pragma once

#include <memory>

#include "shell/command_table.h"
#include "workspace_trust/revocation.h"

namespace qv {

class DevProcessRevocation;
class TaskRunRevocation;

// task_catalog, task_start, task_snapshot, task_stop and
// task_clear_finished; closing a window stops the runs it started.
void register_task_runner_commands(CommandTable& table);

// On revocation, after its tests, a workspace's running task runs are stopped.
RevocationStage task_run_revocation_stage(std::weak_ptr<TaskRunRevocation> owner,
                                          std::weak_ptr<DevProcessRevocation> processes);

}  // namespace qv
