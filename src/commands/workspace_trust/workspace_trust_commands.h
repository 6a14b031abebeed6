#pragma once

#include "shell/command_table.h"

namespace qv {

// workspace_trust_status, workspace_trust_list, workspace_trust_grant,
// workspace_trust_open_restricted and workspace_trust_revoke.
void register_workspace_trust_commands(CommandTable& table);

}  // namespace qv
