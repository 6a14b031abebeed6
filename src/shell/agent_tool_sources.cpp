#include "shell/agent_tool_sources.h"

#include <utility>

namespace qv {

AgentTools gather_agent_tools(const CommandTable& commands, const AgentToolSources& sources) {
  AgentToolList list;
  for (const AgentToolSource add : commands.agent_tool_sources()) add(sources, list);
  return std::move(list).take();
}

}  // namespace qv
