#include "commands/workspace_search/workspace_search_commands.h"
#include "shell/area.h"
#include "workspace_search/engine.h"
#include "workspace_search/registry.h"

namespace qv {
namespace {

constexpr std::string_view kWorkspaceSearchWaits[] = {
    kSearchProgressInterval.name,
    kSearchMemoryRelease.name,
};


void build_searches(StateBuild& build) {
  build.state.set<WorkspaceSearchRegistry>(std::make_shared<WorkspaceSearchRegistry>());
}

constexpr StateStep kWorkspaceSearchStateSteps[] = {
    {220, build_searches},
};

}  // namespace

const AreaDescriptor& workspace_search_area() {
  static constexpr AreaDescriptor area{
      .name = "workspace_search",
      .position = 200,
      .register_commands = register_workspace_search_commands,
      .waits = kWorkspaceSearchWaits,
      .state_steps = kWorkspaceSearchStateSteps,
  };
  return area;
}

}  // namespace qv
