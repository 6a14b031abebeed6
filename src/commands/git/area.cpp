#include "commands/git/git_commands.h"
#include "git/detection.h"
#include "git/executor.h"
#include "shell/area.h"

namespace qv {
namespace {

constexpr std::string_view kGitWaits[] = {
    kGitDetectSftpWait.name,
    kGitStopGrace.name,
    kGitCommandWait.name,
    kGitRemoteCommandWait.name,
};

}  // namespace

const AreaDescriptor& git_area() {
  static constexpr AreaDescriptor area{
      .name = "git",
      .position = 240,
      .register_commands = register_git_commands,
      .waits = kGitWaits,
  };
  return area;
}

}  // namespace qv
