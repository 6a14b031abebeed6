#include "commands/remote_replace/remote_replace_commands.h"
#include "shell/area.h"

namespace qv {

const AreaDescriptor& remote_replace_area() {
  static constexpr AreaDescriptor area{
      .name = "remote_replace",
      .position = 230,
      .register_commands = register_remote_replace_commands,
  };
  return area;
}

}  // namespace qv
