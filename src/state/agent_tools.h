// Every tool the agent is offered, gathered from the areas that declare
// them, in the order the agent is told of them.
#pragma once

#include <functional>
#include <memory>

#include "agent_tools/agent_tool.h"
#include "codex/codex_manager.h"

namespace qv {

namespace browser {
class BrowserEngine;
}

// The areas' tools on the application's handles. The browser tools come
// only with a way to the browser (which may have none at the time of a call).
AgentTools workbench_agent_tools(const CodexManager::Handles& handles,
                                 std::function<std::shared_ptr<browser::BrowserEngine>()> browser = {});

}  // namespace qv
