#include "commands/sftp_transfer/sftp_transfer_commands.h"
#include "sftp_transfer/transfers.h"
#include "shell/area.h"

namespace qv {
namespace {

constexpr std::string_view kSftpTransferWaits[] = {
    kTransferProgressInterval.name,
};

}  // namespace

const AreaDescriptor& sftp_transfer_area() {
  static constexpr AreaDescriptor area{
      .name = "sftp_transfer",
      .position = 60,
      .register_commands = register_sftp_transfer_commands,
      .waits = kSftpTransferWaits,
  };
  return area;
}

}  // namespace qv
