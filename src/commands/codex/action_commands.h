#pragma once

#include "shell/command_table.h"

namespace qv {

// Archiving, moving and deleting saved conversations, checkpoints, reviews of
// uncommitted changes and the inventory of the agent's extensions.
void register_codex_action_commands(CommandTable& table);

}  // namespace qv
