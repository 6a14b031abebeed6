#pragma once

#include "shell/command_table.h"

namespace qv {

// test_catalog, test_discover, test_run, test_snapshot, test_stop and
// test_clear_finished; closing a window stops the operations it started.
void register_test_runner_commands(CommandTable& table);

}  // namespace qv
