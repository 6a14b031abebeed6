#include "app/agent_tools.h"

#include <utility>
#include <vector>

#include "app/areas.h"
#include "codex/agent_tool_sources.h"

namespace qv {

AgentTools workbench_agent_tools(const CodexManager::Handles& handles,
                                 std::function<std::shared_ptr<browser::BrowserEngine>()> browser) {
  std::vector<AgentToolSource> areas;
  for (const AreaDescriptor* area : linked_areas()) {
    if (area->add_agent_tools) areas.push_back(area->add_agent_tools);
  }
  return gather_agent_tools(areas, {handles, std::move(browser)});
}

}  // namespace qv
