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
  if (state.local) stages.add(local_terminal_revocation_stage(state.local->terminals));
}

}  // namespace

RevocationStage local_terminal_revocation_stage(std::weak_ptr<LocalTerminalRevocation> owner) {
  return owned_revocation_stage(
      100, RevocationScope::EveryWorkspace, std::move(owner),
      [](LocalTerminalRevocation& live, RevocationRun& run, const std::string& id) {
        run.attempt("terminais locais", id, [&] { live.close_local_terminals_of_workspace(id); });
      });
}

const AreaDescriptor& terminals_area() {
  static constexpr AreaDescriptor area{
      .name = "terminals",
      .position = 100,
      .register_commands = register_terminal_commands,
      .waits = kTerminalsWaits,
      .add_revocation_stages = add_terminals_revocation_stages,
  };
  return area;
}

}  // namespace qv
