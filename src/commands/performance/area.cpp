#include "commands/performance/performance_commands.h"
#include "shell/area.h"

namespace qv {

const AreaDescriptor& performance_area() {
  static constexpr AreaDescriptor area{
      .name = "performance",
      .position = 10,
      .register_commands = register_performance_commands,
  };
  return area;
}

}  // namespace qv
