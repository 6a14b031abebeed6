// The one road from the agent's "item/tool/call" request to its answer:
// namespace, conversation and owner, the workspace's trust lease, the remote
// argument checks, the user's approval, the per-workspace queue of changing
// calls, the run of the tool's record, the record of a remote file change,
// and the answer's shape. Every outcome is an answer; failures carry
// success false.
#pragma once

#include <memory>

#include "agent_tools/agent_tool.h"
#include "codex/codex_manager.h"
#include "json/json_fwd.h"

namespace qv {

// The conversation as the tools see it.
AgentToolScope codex_tool_scope(const CodexConversationPolicy& policy);

// The answer {contentItems: [{text, type}], success}; throws AppError for a
// failure, which the session answers with success false.
Json dispatch_codex_tool_call(CodexManager& manager, const Json& params);

// Makes the manager answer tool calls through the dispatcher, over the
// tools it was given.
void install_codex_tool_dispatcher(const std::shared_ptr<CodexManager>& manager);

}  // namespace qv
