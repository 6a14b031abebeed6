#include "commands/sftp_sync/sftp_sync_commands.h"
#include "shell/area.h"

namespace qv {

const AreaDescriptor& sftp_sync_area() {
  static constexpr AreaDescriptor area{
      .name = "sftp_sync",
      .position = 70,
      .register_commands = register_sftp_sync_commands,
  };
  return area;
}

}  // namespace qv
