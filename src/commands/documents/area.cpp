#include "commands/documents/documents_commands.h"
#include "shell/area.h"

namespace qv {

const AreaDescriptor& documents_area() {
  static constexpr AreaDescriptor area{
      .name = "documents",
      .position = 280,
      .register_commands = register_documents_commands,
  };
  return area;
}

}  // namespace qv
