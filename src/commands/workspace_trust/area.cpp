#include "commands/workspace_trust/teardown.h"
#include "commands/workspace_trust/workspace_trust_commands.h"
#include "process_supervisor/registry.h"
#include "shell/area.h"
#include "state/app_state.h"

namespace qv {
namespace {

void add_workspace_trust_revocation_stages(AppState& state, RevocationStages& stages) {
  stages.add(dev_process_revocation_stage(state.processes));
}

}  // namespace

const AreaDescriptor& workspace_trust_area() {
  static constexpr AreaDescriptor area{
      .name = "workspace_trust",
      .position = 190,
      .register_commands = register_workspace_trust_commands,
      .add_revocation_stages = add_workspace_trust_revocation_stages,
  };
  return area;
}

}  // namespace qv
