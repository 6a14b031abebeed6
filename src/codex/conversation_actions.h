// What the user does to a saved conversation besides talking in it: archive
// it, file it under a project, delete it with everything the back end holds
// of it, fork it into a checkpoint, ask the agent to review the uncommitted
// changes of its workspace, and list what extends the agent in a context.
// Delete, checkpoint and review act on the conversation's live state, so a
// conversation run by another window is refused before anything is sent.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "codex/conversations.h"
#include "codex/extensions.h"
#include "codex/history_store.h"
#include "json/json_fwd.h"

namespace qv {

class CodexManager;
struct CodexPreferences;

// The fixed description of a review for the turn ledger.
CodexPreferences codex_review_preferences();

void archive_codex_thread(CodexManager& manager, const std::string& thread_id, bool archived);
void move_codex_thread_project(CodexManager& manager, const std::string& thread_id,
                               const std::optional<std::string>& project_id);

// On the program first; then the policy, the conversation's approvals
// (declined), its registry entries, its saved record and its tracked changes.
void delete_codex_thread(CodexManager& manager, const std::string& window, const std::string& thread_id);

// The new saved conversation; its policy is a copy of the source's.
CodexConversationSummary create_codex_checkpoint(CodexManager& manager, const std::string& window,
                                                 const std::string& thread_id);
Json codex_checkpoint_result_json(const CodexConversationSummary& checkpoint);

// The review turn's id, registered as a running turn of the conversation.
std::string review_codex_uncommitted(const std::shared_ptr<CodexManager>& manager, const std::string& window,
                                     const std::string& thread_id, const std::string& user_intent_id);

struct CodexExtensionsRequest {
  std::string workspace;
  std::optional<std::string> thread_id;
  std::optional<std::string> selected_profile_id;
  std::optional<std::string> remote_workspace_root;
};

// The inventory of the window's context: skills, hooks and MCP servers asked
// for at the same time; the first failure ends it and the rest are abandoned.
CodexExtensions codex_extensions(CodexManager& manager, const std::string& window,
                                 const CodexExtensionsRequest& request);

}  // namespace qv
