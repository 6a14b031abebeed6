#pragma once

#include <string>

#include "shell/command_table.h"

namespace qv {

class App;
class CodexManager;

// codex_interrupt and codex_respond_approval, and the agent's part of a
// window's clean-up.
void register_codex_commands(CommandTable& table);

// The agent manager of the application, told where its events go.
CodexManager& codex_manager_of(App& app);

}  // namespace qv
