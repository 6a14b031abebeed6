#pragma once

#include <memory>
#include <string>

#include "shell/command_table.h"
#include "workspace_trust/revocation.h"

namespace qv {

class AgentRevocation;

class App;
class CodexManager;

// codex_interrupt and codex_respond_approval, and the agent's part of a
// window's clean-up.
void register_codex_commands(CommandTable& table);

// The agent manager of the application, told where its events go.
CodexManager& codex_manager_of(App& app);

// On revocation, last for each workspace, the agent's pending approvals are
// declined and its running turns interrupted. Before the first workspace's
// turn, the agent is bound to this application's windows, so that it can tell
// them what it settles.
RevocationStage agent_revocation_stage(std::weak_ptr<AgentRevocation> owner);

}  // namespace qv
