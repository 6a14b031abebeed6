// The agent's tools over the local folders the user authorised in this run:
// the roots, a folder's listing, a text file's read and a checked write.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent_tools/agent_tool.h"

namespace qv {

class LocalRegistry;

AgentTools local_agent_tools(std::shared_ptr<LocalRegistry> local);

// The bodies of the tools, on the registry's authorised roots.
Json run_local_list_roots(const LocalRegistry& local);
Json run_local_list(const LocalRegistry& local, const AgentToolCall& call);
Json run_local_read_text(const LocalRegistry& local, const AgentToolCall& call);
Json run_local_write_text(const LocalRegistry& local, const AgentToolCall& call);

// `path` when it is absolute, else `root` joined with it.
std::string join_tool_local_path(std::string_view root, std::string_view path);
// (parent folder, file name) of a local file to create.
std::pair<std::string, std::string> local_write_target_parts(const std::string& path);

}  // namespace qv
