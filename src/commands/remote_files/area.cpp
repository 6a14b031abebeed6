#include "commands/remote_files/remote_files_commands.h"
#include "remote_files/listing.h"
#include "shell/area.h"

namespace qv {
namespace {

constexpr std::string_view kRemoteFilesWaits[] = {
    kRemoteListLimit.name,
};

}  // namespace

const AreaDescriptor& remote_files_area() {
  static constexpr AreaDescriptor area{
      .name = "remote_files",
      .position = 210,
      .register_commands = register_remote_files_commands,
      .waits = kRemoteFilesWaits,
  };
  return area;
}

}  // namespace qv
