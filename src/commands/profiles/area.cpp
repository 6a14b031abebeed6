#include "commands/profiles/profile_commands.h"
#include "shell/area.h"

namespace qv {

const AreaDescriptor& profiles_area() {
  static constexpr AreaDescriptor area{
      .name = "profiles",
      .position = 30,
      .register_commands = register_profiles_commands,
  };
  return area;
}

}  // namespace qv
