// Asking the user before an agent tool changes something: the request shown
// in the conversation's window (what will run, where, and the content before
// and after), the wait for the decision, and the full-access exceptions.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "agent_tools/agent_tool.h"
#include "codex/codex_manager.h"
#include "json/json_fwd.h"
#include "runtime/waits.h"

namespace qv {

struct WorkspaceTrustLease;

// How long a tool waits for the user's decision.
inline constexpr NamedWait kCodexToolApprovalWait{"codex.tool_approval", std::chrono::seconds(300)};

// The request of kind "remote_action" for a call its tool's rules make ask;
// none for a call that never asks. Preview reads never fail it; the call's
// token cuts short a preview read that waits on a server. `reads_only`: the
// verdict of the tool's reading of the call (see tool_rules.h).
std::optional<CodexApprovalRequest> build_tool_approval_request(CodexManager& manager, const AgentTool* tool,
                                                                const AgentToolCall& call,
                                                                std::optional<bool> reads_only = std::nullopt);

// Whether a full-access conversation is still asked: the rules by the
// arguments, and the changes whose reach the request shows (a write that
// would empty a file, a saved request moved or pointed elsewhere).
bool tool_call_asks_in_full_mode(const AgentTool* tool, const AgentToolCall& call,
                                 const CodexApprovalRequest& request, std::optional<bool> reads_only = std::nullopt);

// Asks the owner window when the call needs it and waits for the answer:
// 300 s at most, cut short by the lease's revocation. Anything but a yes
// throws "Operação recusada pelo usuário."; "codex://approval-resolved"
// follows every request sent.
void run_tool_approval_step(CodexManager& manager, const AgentTool* tool, const AgentToolCall& call,
                            const CodexConversationPolicy& policy, const WorkspaceTrustLease* lease,
                            std::optional<bool> reads_only = std::nullopt);

}  // namespace qv
