// The one road from the agent's "item/tool/call" request to its answer:
// namespace, conversation and owner, the workspace's trust lease, the remote
// argument checks, the user's approval, the per-workspace queue of changing
// calls, the run (browser tools apart), the record of a remote file change,
// and the answer's shape. Every outcome is an answer; failures carry
// success false.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "codex/codex_manager.h"
#include "json/json_fwd.h"

namespace qv {

// Runs one browser tool for the conversation's policy copy; throws AppError.
using CodexBrowserToolRunner =
    std::function<Json(std::string_view name, const CodexConversationPolicy& policy, const Json& arguments)>;

// What the dispatcher reaches beyond the manager.
struct CodexToolServices {
  CodexBrowserToolRunner browser;
};

// The answer {contentItems: [{text, type}], success}; throws AppError for a
// failure, which the session answers with success false.
Json dispatch_codex_tool_call(CodexManager& manager, const CodexToolServices& services, const Json& params);

// Makes the manager answer tool calls through the dispatcher.
void install_codex_tool_dispatcher(const std::shared_ptr<CodexManager>& manager, CodexToolServices services);

}  // namespace qv
