#include "commands/remote_files/remote_files_commands.h"
#include "remote_files/listing.h"
#include "remote_files/remote_index.h"
#include "shell/area.h"

namespace qv {
namespace {

constexpr std::string_view kRemoteFilesWaits[] = {
    kRemoteListLimit.name,
};


void build_remote_index(StateBuild& build) {
  build.state.set<RemoteIndexStore>(load_remote_index_store(build.data_dir));
}

constexpr StateStep kRemoteFilesStateSteps[] = {
    {190, build_remote_index},
};

}  // namespace

const AreaDescriptor& remote_files_area() {
  static constexpr AreaDescriptor area{
      .name = "remote_files",
      .position = 210,
      .register_commands = register_remote_files_commands,
      .waits = kRemoteFilesWaits,
      .state_steps = kRemoteFilesStateSteps,
  };
  return area;
}

}  // namespace qv
