#include "commands/local/local_commands.h"
#include "local/agent_tools.h"
#include "local/local_registry.h"
#include "shell/agent_tool_sources.h"
#include "shell/area.h"

namespace qv {
namespace {

void add_local_agent_tools(const AgentToolSources& sources, AgentToolList& list) {
  list.add(200, local_agent_tools(sources.state.get<LocalRegistry>()));
}

}  // namespace

namespace {

void build_local(StateBuild& build) {
  build.state.set<LocalRegistry>(create_local_registry());
}

constexpr StateStep kLocalStateSteps[] = {
    {80, build_local},
};

}  // namespace

const AreaDescriptor& local_area() {
  static constexpr AreaDescriptor area{
      .name = "local",
      .position = 90,
      .register_commands = register_local_commands,
      .state_steps = kLocalStateSteps,
      .add_agent_tools = add_local_agent_tools,
  };
  return area;
}

}  // namespace qv
