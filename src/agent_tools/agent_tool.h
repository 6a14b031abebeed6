// One tool the agent may call, as the area that offers it declares it: what
// the agent is told (name, description, input schema), when a call asks the
// user first or queues behind other changes of its workspace, and the body
// that runs it. The agent's dispatcher runs these records and knows none of
// the tools by name.
//
// Bodies take their arguments as the agent sent them plus "_ownerLabel",
// which the dispatcher writes. They keep nothing from one call to the next
// and throw AppError for every failure; errors of the layers they call pass
// through unchanged, so the agent reads what the user interface would show.
// Each area's state reaches its bodies through what its declaring function
// captured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_fwd.h"
#include "runtime/cancellation.h"

namespace qv {

class AppError;

// The conversation a call comes from, as far as a tool may see it.
struct AgentToolScope {
  std::string owner_label;                 // its window
  std::optional<std::string> profile_id;   // the connection chosen as its context
  std::optional<std::string> remote_root;  // the trusted server folder of that connection
  std::optional<std::string> browser_session_id;
  bool browser_control = false;
};

// A tool's own reading of a call, taken once before it asks: the verdict the
// rules go by (whether it only reads) and what the run reuses.
struct AgentToolReading {
  bool reads_only = false;
  std::shared_ptr<const void> state;
};

// What one body is given.
struct AgentToolCall {
  std::string owner_label;  // copied from "_ownerLabel"; may be empty
  const Json& arguments;
  const CancellationToken& cancel;  // the lease's token: a dropped call stops at its current wait
  const AgentToolScope* scope = nullptr;      // none outside a conversation
  const AgentToolReading* reading = nullptr;  // the reading its approval was decided on
  std::string_view tool_name;                 // the name called (a family answers several)
};

struct AgentToolApprovalRule {
  std::string_view target_argument;
  std::string_view title;
  std::string_view description;
};

// What an approval request shows beside the rule's texts. The dispatcher
// fills it from the "command" and "content" arguments; a tool's preview may
// replace any of it.
struct AgentToolPreview {
  std::optional<std::string> command;
  std::optional<std::string> new_content;
  std::optional<std::string> old_content;
};

// A server file as a call found it before changing it, for the turn's list
// of changes.
struct AgentToolFileChange {
  std::string profile_id;
  std::string root;
  std::string path;
  std::optional<std::string> before;
  std::optional<std::string> after;
  bool before_known = false;
};

// A decision from the arguments and, when the tool read the call, its verdict.
using AgentToolRule = std::function<bool(const Json& arguments, std::optional<bool> reads_only)>;

struct AgentTool {
  std::string_view name;
  // A family answers every name that starts with its own and that no other
  // record has (so an unknown name of the area is refused in the area's
  // words); the agent is not told of it.
  bool family = false;
  std::string_view description;
  std::function<Json()> schema;
  std::function<Json(const AgentToolCall&)> run;

  // Whether a call changes something and so queues on its workspace's
  // mutation lock; none: it never does.
  AgentToolRule queues;
  // A call that changes something without queuing (input to a page).
  bool changes_unqueued = false;
  // Whether the body stops at the lease's revocation (it waits on the
  // call's token), so that its failure then reports the revocation.
  bool stops_on_revocation = true;

  // The approval asked before a call runs; none: it never asks.
  std::optional<AgentToolApprovalRule> approval;
  // When the rule applies to a call; none: always.
  AgentToolRule asks;
  // Whether a full-access conversation is still asked, from the arguments
  // alone; none: it is not.
  AgentToolRule asks_in_full_mode;
  // The same after the preview was read (a write that would empty a file).
  std::function<bool(const AgentToolCall&, const AgentToolPreview&)> asks_in_full_mode_seen;
  // Fills what the approval shows (the content being replaced). Never fails.
  std::function<void(const AgentToolCall&, AgentToolPreview&)> preview;

  // Checks the arguments against the conversation and rewrites them to what
  // runs, before the approval and again once it was given. Throws AppError.
  std::function<void(const AgentToolScope&, Json& arguments)> check;
  // Reads the call once before it asks; none when it cannot be read.
  std::function<std::optional<AgentToolReading>(const AgentToolCall&)> read;
  // The server file the call will change, as it is now.
  std::function<std::optional<AgentToolFileChange>(const AgentToolCall&)> capture;
};

using AgentTools = std::vector<AgentTool>;

// The tools of several areas gathered into the one list the agent is told
// of: each area adds its lists at their positions; lists of one position keep
// the order they were added in.
class AgentToolList {
 public:
  void add(int position, AgentTools tools) { groups_.emplace_back(position, std::move(tools)); }
  AgentTools take() &&;

 private:
  std::vector<std::pair<int, AgentTools>> groups_;
};

// Adds the tools an area offers the agent to `list`, at their positions
// among the other areas' lists, built on the application's handles
// (shell/agent_tool_sources.h).
struct AgentToolSources;
using AgentToolSource = void (*)(const AgentToolSources& sources, AgentToolList& list);

// A rule that always holds.
AgentToolRule agent_tool_always();

// A body that runs `run` on the area's state its declaration captured.
template <class State>
std::function<Json(const AgentToolCall&)> agent_tool_body(State state, Json (*run)(const State&, const AgentToolCall&)) {
  return [state = std::move(state), run](const AgentToolCall& call) { return run(state, call); };
}

// The record of that exact name (no namespace, case folding or trimming),
// else the family whose name begins it.
const AgentTool* find_agent_tool(const AgentTools& tools, std::string_view name);

// The owner check, then the named tool's body; throws AppError.
Json run_agent_tool(const AgentTools& tools, std::string_view name, const Json& arguments,
                    const CancellationToken& cancel, const AgentToolScope* scope = nullptr,
                    const AgentToolReading* reading = nullptr);

// The text of a string member of the arguments; none when they are not an
// object or the member is absent or of another type.
const std::string* tool_text_argument(const Json& arguments, std::string_view name);
std::optional<std::string> tool_optional_text(const Json& arguments, std::string_view name);
// The text member, or the validation error naming it.
std::string require_tool_string_argument(const Json& arguments, std::string_view name);
// A JSON integer that is not negative (a fraction, a text or null is none);
// the second form reads the member of an arguments object.
std::optional<std::uint64_t> tool_non_negative_integer(const Json* value);
std::optional<std::uint64_t> tool_non_negative_integer(const Json& arguments, std::string_view name);

// kind internal with the retry suggestion: how a malformed answer of the
// agent program or of a peer a tool drives is reported.
AppError retry_or_restart_hint(std::string_view message);
// The text member of an answer, or the internal error naming it.
std::string require_codex_string_field(const Json& value, std::string_view member);

// Most entries a listing answer keeps.
inline constexpr std::size_t kToolListCap = 300;
// Most content bytes a text read answer keeps.
inline constexpr std::size_t kToolTextCap = 49152;
// Largest content a writing tool accepts.
inline constexpr std::size_t kToolWriteCap = 2097152;

// An array becomes {entries, total}, cut to the first 300 with a notice;
// anything else passes unchanged. `total`: the array holds only part of a
// listing of that many items (more than it holds), which is then marked as
// cut the same way.
Json cap_tool_list_result(Json value, std::optional<std::uint64_t> total = std::nullopt);
// {name_key: name_value, content, size}; content over 48 KiB is cut at a
// character boundary, with a notice naming what was kept of `size`.
Json build_tool_text_result(std::string_view name_key, std::string name_value, std::string_view text,
                            std::uint64_t size);
// file_too_large for content over kToolWriteCap bytes.
void check_tool_write_size(std::size_t bytes);

// An input schema: an object of the named members of those simple types,
// the required ones, and no others.
Json tool_object_schema(const std::vector<std::pair<std::string_view, std::string_view>>& properties,
                        const std::vector<std::string_view>& required);
// The same over members of any form.
Json tool_schema_with_properties(Json properties, const std::vector<std::string_view>& required);
// {"type": type}.
Json tool_typed(std::string_view type);

}  // namespace qv
