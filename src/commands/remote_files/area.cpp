#include "commands/remote_files/remote_files_commands.h"
#include "remote_files/agent_tools.h"
#include "remote_files/listing.h"
#include "shell/agent_tool_sources.h"
#include "remote_files/remote_index.h"
#include "shell/area.h"

namespace qv {
namespace {

constexpr std::string_view kRemoteFilesWaits[] = {
    kRemoteListLimit.name,
};

void add_remote_agent_tools(const AgentToolSources& sources, AgentToolList& list) {
  const CodexManager::Handles& handles = sources.handles;
  list.add(300, remote_agent_tools({handles.profiles, handles.ssh_sessions, handles.remote_saves}));
}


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
      .add_agent_tools = add_remote_agent_tools,
  };
  return area;
}

}  // namespace qv
