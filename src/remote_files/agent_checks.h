// The agent reaches a server only through its conversation's own SSH
// context: a remote tool must name that profile, and its path must resolve,
// on the server and through links, inside the trusted workspace root.
#pragma once

#include <string>
#include <string_view>

#include "agent_tools/agent_tool.h"
#include "errors/app_error.h"
#include "json/json_fwd.h"

namespace qv {

// Acts only on the five remote tools; rewrites `path` to the server's
// resolved form (the file tools) and sets "_workspaceRoot" to the trusted
// root, whatever the agent sent. On a refusal the arguments are left as
// they were. Throws AppError.
struct AgentRemoteSources;

void check_remote_tool_arguments(const AgentRemoteSources& sources, std::string_view name,
                                 const AgentToolScope& scope, Json& arguments);

// A clean absolute form of the server's answer: "." and empty segments go,
// ".." takes the segment before it. Refuses an empty or relative path, one
// with a NUL, and a ".." above the top; a backslash is part of a name.
std::string normalize_agent_remote_path(std::string_view path);
// The refusal of a path that leads out of the trusted root.
AppError remote_outside_root_error();

// Listings show a name's bytes that are not UTF-8 as U+FFFD, and the agent
// names files only in UTF-8: a path that holds U+FFFD may be such a name,
// which no path the agent can send reaches. A not-found of such a path says
// so; `error` is returned as it is for any other path.
AppError explained_not_found(AppError error, std::string_view path);
// Whether the path holds U+FFFD.
bool holds_replacement_character(std::string_view path);

}  // namespace qv
