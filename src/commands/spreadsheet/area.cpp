#include "commands/spreadsheet/spreadsheet_commands.h"
#include "shell/area.h"

namespace qv {

const AreaDescriptor& spreadsheet_area() {
  static constexpr AreaDescriptor area{
      .name = "spreadsheet",
      .position = 300,
      .register_commands = register_spreadsheet_commands,
  };
  return area;
}

}  // namespace qv
