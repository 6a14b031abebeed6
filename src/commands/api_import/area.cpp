#include "commands/api_import/api_import_commands.h"
#include "shell/area.h"

namespace qv {

const AreaDescriptor& api_import_area() {
  static constexpr AreaDescriptor area{
      .name = "api_import",
      .position = 270,
      .register_commands = register_api_import_commands,
  };
  return area;
}

}  // namespace qv
