#include "commands/debug_adapter/debug_commands.h"
#include "debug_adapter/manager.h"
#include "process_supervisor/registry.h"
#include "shell/area.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

constexpr std::string_view kDebugAdapterWaits[] = {
    kDebugReadyWait.name,
    kDebugOutputEmitInterval.name,
};

void add_debug_adapter_revocation_stages(AppState& state, RevocationStages& stages) {
  stages.add(debug_session_revocation_stage(state.get<DebugManager>()));
}

}  // namespace

RevocationStage debug_session_revocation_stage(std::weak_ptr<DebugSessionRevocation> owner) {
  return owned_revocation_stage(
      300, RevocationScope::EachWorkspaceInTurn, std::move(owner),
      [](DebugSessionRevocation& live, RevocationRun& run, const std::string& id) {
        run.attempt("sessões de depuração", id, [&] { live.stop_workspace_debug_sessions(id); });
      });
}

namespace {

void build_debug_sessions(StateBuild& build) {
  build.state.set<DebugManager>(create_debug_manager(build.state.get<DevProcessRegistry>(),
                                                     build.state.get<WorkspaceTrustStore>(),
                                                     build.state.get<SshSessionRegistry>()));
}

constexpr StateStep kDebugAdapterStateSteps[] = {
    {160, build_debug_sessions},
};

}  // namespace

const AreaDescriptor& debug_adapter_area() {
  static constexpr AreaDescriptor area{
      .name = "debug_adapter",
      .position = 140,
      .register_commands = register_debug_adapter_commands,
      .waits = kDebugAdapterWaits,
      .state_steps = kDebugAdapterStateSteps,
      .add_revocation_stages = add_debug_adapter_revocation_stages,
  };
  return area;
}

}  // namespace qv
