#include "commands/forwards/forward_commands.h"
#include "forwards/forward_registry.h"
#include "shell/area.h"

namespace qv {
namespace {

constexpr std::string_view kForwardsWaits[] = {
    kForwardSessionCheck.name,
};

}  // namespace

const AreaDescriptor& forwards_area() {
  static constexpr AreaDescriptor area{
      .name = "forwards",
      .position = 170,
      .register_commands = register_forward_commands,
      .waits = kForwardsWaits,
  };
  return area;
}

}  // namespace qv
