// The agent's workbench tools run the way the dispatcher runs them: the
// areas' records on the given handles, with "_ownerLabel" in the arguments.
#pragma once

#include <string_view>

#include "agent_tools/agent_tool.h"
#include "app/agent_tools.h"
#include "codex/codex_manager.h"
#include "json/json.h"
#include "runtime/cancellation.h"

namespace qv {

// Every tool as the application offers it, the browser's included.
inline AgentTools offered_agent_tools(const CodexManager::Handles& handles = {}) {
  return workbench_agent_tools(handles, [] { return std::shared_ptr<browser::BrowserEngine>(); });
}

inline Json run_codex_tool(const CodexManager::Handles& handles, std::string_view name, const Json& arguments,
                           const CancellationToken& cancel) {
  return run_agent_tool(workbench_agent_tools(handles), name, arguments, cancel);
}

}  // namespace qv
