#include "codex/agent_tool_sources.h"

#include <utility>

namespace qv {

AgentTools gather_agent_tools(std::span<const AgentToolSource> areas, const AgentToolSources& sources) {
  AgentToolList list;
  for (const AgentToolSource add : areas) add(sources, list);
  return std::move(list).take();
}

}  // namespace qv
