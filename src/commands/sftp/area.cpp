#include "commands/sftp/sftp_commands.h"
#include "sftp/search.h"
#include "shell/area.h"

namespace qv {
namespace {

constexpr std::string_view kSftpWaits[] = {
    kSftpSearchPathLimit.name,
    kSftpSearchContentsLimit.name,
};

}  // namespace

const AreaDescriptor& sftp_area() {
  static constexpr AreaDescriptor area{
      .name = "sftp",
      .position = 50,
      .register_commands = register_sftp_commands,
      .waits = kSftpWaits,
  };
  return area;
}

}  // namespace qv
