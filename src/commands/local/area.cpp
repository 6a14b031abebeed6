#include "commands/local/local_commands.h"
#include "shell/area.h"

namespace qv {

const AreaDescriptor& local_area() {
  static constexpr AreaDescriptor area{
      .name = "local",
      .position = 90,
      .register_commands = register_local_commands,
  };
  return area;
}

}  // namespace qv
