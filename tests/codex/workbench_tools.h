// The agent's workbench tools run the way the dispatcher runs them: the
// areas' records on the given state's handles, gathered as the application
// gathers them, with "_ownerLabel" in the arguments.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "agent_tools/agent_tool.h"
#include "app/application.h"
#include "json/json.h"
#include "runtime/cancellation.h"
#include "shell/agent_tool_sources.h"
#include "state/app_state.h"

namespace qv {

// A state that holds just these handles, each under its own class.
template <class... T>
AppState state_with(std::shared_ptr<T>... handles) {
  AppState state;
  (state.set<T>(std::move(handles)), ...);
  return state;
}

// Every tool as the application offers it, the browser's included.
inline AgentTools offered_agent_tools(const AppState& state = {}) {
  return gather_agent_tools(application_commands(), {state, [] { return std::shared_ptr<browser::BrowserEngine>(); }});
}

inline Json run_codex_tool(const AppState& state, std::string_view name, const Json& arguments,
                           const CancellationToken& cancel) {
  return run_agent_tool(gather_agent_tools(application_commands(), {state, {}}), name, arguments, cancel);
}

}  // namespace qv
