#include "commands/terminals/terminal_commands.h"
#include "local/local_registry.h"
#include "shell/area.h"
#include "state/app_state.h"
#include "terminals/local_terminal.h"
#include "terminals/ssh_terminal_channel.h"

namespace qv {
namespace {

constexpr std::string_view kTerminalsWaits[] = {
    kLocalTerminalBatchWait.name,
    kSshTerminalFlushInterval.name,
};

void add_terminals_revocation_stages(AppState& state, RevocationStages& stages) {
  if (state.get<LocalRegistry>()) stages.add(local_terminal_revocation_stage(state.get<LocalRegistry>()->terminals));
}

}  // namespace

RevocationStage local_terminal_revocation_stage(std::weak_ptr<LocalTerminalRevocation> owner) {
  return owned_revocation_stage(
      100, RevocationScope::EveryWorkspace, std::move(owner),
      [](LocalTerminalRevocation& live, RevocationRun& run, const std::string& id) {
        run.attempt("terminais locais", id, [&] { live.close_local_terminals_of_workspace(id); });
      });
}

namespace {

void build_local_terminals(StateBuild& build) {
  // The local terminals live beside the local roots authorised in this run.
  if (const auto& local = build.state.get<LocalRegistry>())
    local->terminals = std::make_shared<LocalTerminalRegistry>();
}

constexpr StateStep kTerminalsStateSteps[] = {
    {85, build_local_terminals},
};

}  // namespace

const AreaDescriptor& terminals_area() {
  static constexpr AreaDescriptor area{
      .name = "terminals",
      .position = 100,
      .register_commands = register_terminal_commands,
      .waits = kTerminalsWaits,
      .state_steps = kTerminalsStateSteps,
      .add_revocation_stages = add_terminals_revocation_stages,
  };
  return area;
}

}  // namespace qv
