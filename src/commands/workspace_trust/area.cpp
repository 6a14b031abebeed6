#include "commands/workspace_trust/teardown.h"
#include "commands/workspace_trust/workspace_trust_commands.h"
#include "process_supervisor/registry.h"
#include "shell/app.h"
#include "shell/area.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"
#include "storage/store_notices.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

void add_workspace_trust_revocation_stages(AppState& state, RevocationStages& stages) {
  stages.add(dev_process_revocation_stage(state.get<DevProcessRegistry>()));
}


void build_workspace_trust(StateBuild& build) {
  auto trust = load_workspace_trust_store(build.data_dir, build.state.get<StoreNotices>().get());
  if (const auto& sessions = build.state.get<SshSessionRegistry>(); trust && sessions) {
    trust->set_ssh_identity_resolver(sessions->identity_resolver());
  }
  build.state.set<WorkspaceTrustStore>(std::move(trust));
}

constexpr StateStep kWorkspaceTrustStateSteps[] = {
    {120, build_workspace_trust},
};

// The areas' stages of the trust revocation's teardown, once every owner
// they stop is built.
void add_revocation_stages_at_start(App& app, const SetupOptions&) {
  const std::shared_ptr<WorkspaceTrustStore> trust = app.state->get<WorkspaceTrustStore>();
  if (!trust) return;
  for (const RevocationStageSource& source : app.commands().revocation_stage_sources()) {
    source(*app.state, trust->revocation_stages());
  }
}

}  // namespace

const AreaDescriptor& workspace_trust_area() {
  static constexpr AreaDescriptor area{
      .name = "workspace_trust",
      .position = 190,
      .register_commands = register_workspace_trust_commands,
      .state_steps = kWorkspaceTrustStateSteps,
      .add_revocation_stages = add_workspace_trust_revocation_stages,
      .at_start = add_revocation_stages_at_start,
  };
  return area;
}

}  // namespace qv
