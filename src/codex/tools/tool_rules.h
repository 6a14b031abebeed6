// Which agent tool calls change something and which ask the user first:
// the changing-call classes the mutation lock keys on, the approval rules
// with their titles and descriptions, and what still asks in full-access
// mode (risky commands, writing SQL, real sends and deletions).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json_fwd.h"

namespace qv {

// The text of a string member of the arguments; none when they are not an
// object or the member is absent or of another type.
const std::string* tool_text_argument(const Json& arguments, std::string_view name);

// Whether the SQL text does nothing but read. The server's signalling and
// administration functions (ending sessions, reloading its configuration,
// promoting a standby) count as changes.
bool sql_text_reads_only(std::string_view sql);

// The rules below decide a database_query by `sql_reads_only` when given:
// the verdict of the one reading of its text that also runs (its
// connection's server's reading). Without it they read the text themselves,
// by the generic reading.

// Whether the call changes something and so queues on its workspace's
// mutation lock.
bool is_mutating_tool_call(std::string_view name, const Json& arguments,
                           std::optional<bool> sql_reads_only = std::nullopt);

struct ToolApprovalRule {
  std::string_view target_argument;
  std::string_view title;
  std::string_view description;
};
// The rule of a tool that asks before it runs; none for a tool that never
// asks or a query that only reads.
std::optional<ToolApprovalRule> tool_approval_rule(std::string_view name, const Json& arguments,
                                                   std::optional<bool> sql_reads_only = std::nullopt);

// Whether a shell command could destroy data: a deleting or shutting-down
// program, or a forced clean, prune or reset, as whole words.
bool is_risky_remote_command(std::string_view command);

// Whether the call still asks in full-access mode, from its name and
// arguments alone.
bool needs_approval_in_full_mode(std::string_view name, const Json& arguments,
                                 std::optional<bool> sql_reads_only = std::nullopt);

}  // namespace qv
