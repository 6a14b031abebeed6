#include "codex/turn_guard.h"

#include "codex/codex_manager.h"
#include "errors/app_error.h"

namespace qv {

void ensure_no_active_codex_turn(CodexManager* manager, const std::string& workspace_key) {
  if (!manager || !workspace_has_active_turn(*manager, workspace_key)) return;
  throw validation_error(
      "Há um turno do Codex ativo neste workspace. Interrompa-o e aguarde a confirmação antes de alterar o Git.");
}

}  // namespace qv
