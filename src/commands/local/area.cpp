#include "commands/local/local_commands.h"
#include "local/local_registry.h"
#include "shell/area.h"

namespace qv {

namespace {

void build_local(StateBuild& build) {
  build.state.set<LocalRegistry>(create_local_registry());
}

constexpr StateStep kLocalStateSteps[] = {
    {80, build_local},
};

}  // namespace

const AreaDescriptor& local_area() {
  static constexpr AreaDescriptor area{
      .name = "local",
      .position = 90,
      .register_commands = register_local_commands,
      .state_steps = kLocalStateSteps,
  };
  return area;
}

}  // namespace qv
