#pragma once

#include "shell/command_table.h"

namespace qv {

// The agent's account, models, usage, saved conversations and projects.
void register_codex_library_commands(CommandTable& table);

}  // namespace qv
