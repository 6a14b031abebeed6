#include "commands/sftp/sftp_commands.h"
#include "runtime/keyed_locks.h"
#include "sftp/save.h"
#include "sftp/search.h"
#include "shell/area.h"

namespace qv {
namespace {

constexpr std::string_view kSftpWaits[] = {
    kSftpSearchPathLimit.name,
    kSftpSearchContentsLimit.name,
};


void build_remote_saves(StateBuild& build) {
  build.state.set<RemoteSaveLocks>(std::make_shared<KeyedLocks>());
}

constexpr StateStep kSftpStateSteps[] = {
    {200, build_remote_saves},
};

}  // namespace

const AreaDescriptor& sftp_area() {
  static constexpr AreaDescriptor area{
      .name = "sftp",
      .position = 50,
      .register_commands = register_sftp_commands,
      .waits = kSftpWaits,
      .state_steps = kSftpStateSteps,
  };
  return area;
}

}  // namespace qv
