// What the areas build the agent's tools on, and their gathering into the
// one list the agent is offered.
#pragma once

#include <functional>
#include <memory>

#include "agent_tools/agent_tool.h"
#include "shell/command_table.h"
#include "state/app_state.h"

namespace qv {

namespace browser {
class BrowserEngine;
}

struct AgentToolSources {
  // The application's state: each area's tools take the handles they work
  // on from it by type.
  AppState state;
  // This application's browser, which may have none at the time of a call;
  // empty: no browser tools are offered.
  std::function<std::shared_ptr<browser::BrowserEngine>()> browser;
};

// Every tool of the table's areas, in the order the agent is told of them.
// The areas add their lists at these positions: connections 100, local
// folders 200, server folders 300, buckets 400, databases 500, the API client
// 600, the browser 700.
AgentTools gather_agent_tools(const CommandTable& commands, const AgentToolSources& sources);

}  // namespace qv
