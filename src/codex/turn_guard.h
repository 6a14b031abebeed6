// Git changes and agent turns in one workspace exclude each other: a change
// asked for while the agent works there is refused, so the agent never finds
// its repository changed under it halfway through a turn.
#pragma once

#include <string>

namespace qv {

class CodexManager;

// Throws validation "Há um turno do Codex ativo neste workspace.
// Interrompa-o e aguarde a confirmação antes de alterar o Git." while a turn
// runs in the workspace; passes when there is no manager.
void ensure_no_active_codex_turn(CodexManager* manager, const std::string& workspace_key);

}  // namespace qv
