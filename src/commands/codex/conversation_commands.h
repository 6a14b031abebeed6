#pragma once

#include "shell/command_table.h"

namespace qv {

// Starting, resuming and continuing agent conversations, the attachments of
// their messages and the undoing of a turn's changes.
void register_codex_conversation_commands(CommandTable& table);

}  // namespace qv
