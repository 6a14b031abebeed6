#include "commands/debug_adapter/debug_commands.h"
#include "debug_adapter/manager.h"
#include "shell/area.h"
#include "state/app_state.h"

namespace qv {
namespace {

constexpr std::string_view kDebugAdapterWaits[] = {
    kDebugReadyWait.name,
    kDebugOutputEmitInterval.name,
};

void add_debug_adapter_revocation_stages(AppState& state, RevocationStages& stages) {
  stages.add(debug_session_revocation_stage(state.debug_sessions));
}

}  // namespace

RevocationStage debug_session_revocation_stage(std::weak_ptr<DebugSessionRevocation> owner) {
  return owned_revocation_stage(
      300, RevocationScope::EachWorkspaceInTurn, std::move(owner),
      [](DebugSessionRevocation& live, RevocationRun& run, const std::string& id) {
        run.attempt("sessões de depuração", id, [&] { live.stop_workspace_debug_sessions(id); });
      });
}

const AreaDescriptor& debug_adapter_area() {
  static constexpr AreaDescriptor area{
      .name = "debug_adapter",
      .position = 140,
      .register_commands = register_debug_adapter_commands,
      .waits = kDebugAdapterWaits,
      .add_revocation_stages = add_debug_adapter_revocation_stages,
  };
  return area;
}

}  // namespace qv
