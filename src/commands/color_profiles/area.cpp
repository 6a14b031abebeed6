#include "commands/color_profiles/color_profiles_commands.h"
#include "shell/area.h"

namespace qv {

const AreaDescriptor& color_profiles_area() {
  static constexpr AreaDescriptor area{
      .name = "color_profiles",
      .position = 80,
      .register_commands = register_color_profiles_commands,
  };
  return area;
}

}  // namespace qv
