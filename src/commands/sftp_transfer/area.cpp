#include "commands/sftp_transfer/sftp_transfer_commands.h"
#include "sftp_transfer/transfers.h"
#include "shell/area.h"

namespace qv {
namespace {

constexpr std::string_view kSftpTransferWaits[] = {
    kTransferProgressInterval.name,
};


void build_transfers(StateBuild& build) {
  build.state.set<TransferRegistry>(std::make_shared<TransferRegistry>());
}

constexpr StateStep kSftpTransferStateSteps[] = {
    {210, build_transfers},
};

}  // namespace

const AreaDescriptor& sftp_transfer_area() {
  static constexpr AreaDescriptor area{
      .name = "sftp_transfer",
      .position = 60,
      .register_commands = register_sftp_transfer_commands,
      .waits = kSftpTransferWaits,
      .state_steps = kSftpTransferStateSteps,
  };
  return area;
}

}  // namespace qv
