#include "commands/forwards/forward_commands.h"
#include "forwards/forward_registry.h"
#include "shell/area.h"
#include "ssh/session_registry.h"

namespace qv {
namespace {

constexpr std::string_view kForwardsWaits[] = {
    kForwardSessionCheck.name,
};


void build_forwards(StateBuild& build) {
  build.state.set<ForwardRegistry>(create_forward_registry(build.state.get<SshSessionRegistry>()));
}

constexpr StateStep kForwardsStateSteps[] = {
    {60, build_forwards},
};

}  // namespace

const AreaDescriptor& forwards_area() {
  static constexpr AreaDescriptor area{
      .name = "forwards",
      .position = 170,
      .register_commands = register_forward_commands,
      .waits = kForwardsWaits,
      .state_steps = kForwardsStateSteps,
  };
  return area;
}

}  // namespace qv
