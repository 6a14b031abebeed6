// The workbench's tools as the agent program is told of them: names,
// descriptions and input schemas, the same every time.
#pragma once

#include "agent_tools/agent_tool.h"
#include "json/json.h"

namespace qv {

Json build_codex_tool_catalogue(const AgentTools& tools);

}  // namespace qv
