#include "codex/tools/tool_rules.h"

#include "json/json.h"

namespace qv {

bool is_mutating_tool_call(const AgentTool* tool, const Json& arguments, std::optional<bool> reads_only) {
  return tool && tool->queues && tool->queues(arguments, reads_only);
}

std::optional<AgentToolApprovalRule> tool_approval_rule(const AgentTool* tool, const Json& arguments,
                                                        std::optional<bool> reads_only) {
  if (!tool || !tool->approval) return std::nullopt;
  if (tool->asks && !tool->asks(arguments, reads_only)) return std::nullopt;
  return tool->approval;
}

bool needs_approval_in_full_mode(const AgentTool* tool, const Json& arguments, std::optional<bool> reads_only) {
  return tool && tool->asks_in_full_mode && tool->asks_in_full_mode(arguments, reads_only);
}

bool call_changes_something(const AgentTool* tool, const Json& arguments, std::optional<bool> reads_only) {
  return tool && (tool->changes_unqueued || is_mutating_tool_call(tool, arguments, reads_only));
}

}  // namespace qv
