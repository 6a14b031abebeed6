#include "codex/codex_manager.h"
#include "codex/conversations.h"
#include "codex/runtime_update/probe.h"
#include "codex/runtime_update/registry.h"
#include "codex/tools/approvals.h"
#include "commands/codex/codex_commands.h"
#include "shell/app.h"
#include "shell/area.h"
#include "state/app_state.h"

namespace qv {
namespace {

constexpr std::string_view kCodexWaits[] = {
    kCodexRequestWait.name,
    kCodexVersionProbeWait.name,
    kCodexRevertGitWait.name,
    kCodexToolApprovalWait.name,
    kCodexRegistryConnectWait.name,
    kCodexRegistryRequestWait.name,
    kCodexSchemaGenerationWait.name,
    kCodexLiveProbeWait.name,
};

void add_codex_revocation_stages(AppState& state, RevocationStages& stages) {
  stages.add(agent_revocation_stage(state.codex));
}

}  // namespace

RevocationStage agent_revocation_stage(std::weak_ptr<AgentRevocation> owner) {
  RevocationStage stage = owned_revocation_stage(
      800, RevocationScope::EachWorkspaceInTurn, owner,
      [](AgentRevocation& agent, RevocationRun& run, const std::string& id) {
        run.attempt("aprovações do Codex", id, [&] { agent.resolve_codex_approvals(run.app(), id); });
        std::vector<AgentTurnRef> turns;
        run.attempt("turnos do Codex", id, [&] { turns = agent.take_workspace_turns(id); });
        for (const AgentTurnRef& turn : turns) {
          try {
            agent.interrupt_codex_turn(run.app(), turn);
          } catch (...) {
            // The turn is already out of the table; its trust checks fail.
          }
        }
      });
  stage.before_group = [owner = std::move(owner)](RevocationRun& run) {
    App& app = run.app();
    if (!owner.expired() && app.state && app.state->codex) codex_manager_of(app);
  };
  return stage;
}

const AreaDescriptor& codex_area() {
  static constexpr AreaDescriptor area{
      .name = "codex",
      .position = 130,
      .register_commands = register_codex_commands,
      .waits = kCodexWaits,
      .add_revocation_stages = add_codex_revocation_stages,
  };
  return area;
}

}  // namespace qv
