// Which agent tool calls change something and which ask the user first, as
// their records declare it: the changing calls the mutation lock keys on,
// the approval rule with its title and description, and what still asks in
// full-access mode (risky commands, writing SQL, real sends and deletions).
#pragma once

#include <optional>

#include "agent_tools/agent_tool.h"
#include "json/json_fwd.h"

namespace qv {

// Each rule takes the record of the called tool (none for a name no area
// offers, which never changes or asks) and, when the tool read the call,
// `reads_only`: the verdict of the one reading that also runs. Without it
// the record's rule reads the arguments itself.

// Whether the call changes something and so queues on its workspace's
// mutation lock.
bool is_mutating_tool_call(const AgentTool* tool, const Json& arguments,
                           std::optional<bool> reads_only = std::nullopt);

// The rule of a tool that asks before it runs; none for a tool that never
// asks or a call its record lets through (a query that only reads).
std::optional<AgentToolApprovalRule> tool_approval_rule(const AgentTool* tool, const Json& arguments,
                                                        std::optional<bool> reads_only = std::nullopt);

// Whether the call still asks in full-access mode, from its arguments alone.
bool needs_approval_in_full_mode(const AgentTool* tool, const Json& arguments,
                                 std::optional<bool> reads_only = std::nullopt);

// A call whose success changed something: its answer must say so even when
// the lease lapsed right after.
bool call_changes_something(const AgentTool* tool, const Json& arguments, std::optional<bool> reads_only);

}  // namespace qv
