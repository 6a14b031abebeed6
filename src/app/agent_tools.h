// Every tool the agent is offered, gathered from the linked areas, for the
// tools and tests that build the agent's tool list without an application.
#pragma once

#include <functional>
#include <memory>

#include "agent_tools/agent_tool.h"
#include "codex/codex_manager.h"

namespace qv {

namespace browser {
class BrowserEngine;
}

// The areas' tools on these handles. The browser tools come only with a way
// to the browser (which may have none at the time of a call).
AgentTools workbench_agent_tools(const CodexManager::Handles& handles,
                                 std::function<std::shared_ptr<browser::BrowserEngine>()> browser = {});

}  // namespace qv
