#pragma once

#include <memory>

#include "shell/command_table.h"
#include "workspace_trust/revocation.h"

namespace qv {

class DevProcessRevocation;
class TestRunRevocation;

// test_catalog, test_discover, test_run, test_snapshot, test_stop and
// test_clear_finished; closing a window stops the operations it started.
void register_test_runner_commands(CommandTable& table);

// On revocation, after its debug sessions, a workspace's test state is emptied
// and its running operations' processes are stopped.
RevocationStage test_run_revocation_stage(std::weak_ptr<TestRunRevocation> owner,
                                          std::weak_ptr<DevProcessRevocation> processes);

}  // namespace qv
