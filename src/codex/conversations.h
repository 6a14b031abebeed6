// Agent conversations of the user's windows: where a conversation works (its
// context: a local folder, a folder on an SSH connection, an S3 or database
// profile, or the API client), starting and resuming threads, sending turns,
// and undoing what a turn changed. Every body resolves the context first, so
// a context that is not ready or not trusted stops it before the program is
// asked anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/change_tracker.h"
#include "codex/codex_manager.h"
#include "codex/preferences.h"
#include "codex/transcript.h"
#include "json/json_fwd.h"
#include "profiles/profile.h"
#include "runtime/waits.h"
#include "workspace_trust/lease.h"

namespace qv {

class CodexManager;
class CodexRemoteFiles;
class KeyedLocks;
class WorkspaceTrustStore;
struct CodexConversationPolicy;

// How long git may take to check or apply a turn's reverse diff.
inline constexpr NamedWait kCodexRevertGitWait{"codex.revert_git", std::chrono::seconds(30)};

// The context arguments of a conversation command, as the window sent them.
struct CodexConversationContext {
  std::string workspace;
  std::optional<std::string> selected_profile_id;
  std::optional<std::string> remote_location;
  std::optional<std::string> remote_workspace_root;
  std::optional<std::string> application_context;
};

// No lease: the API client, or an S3 or database profile.
std::optional<WorkspaceTrustLease> require_ssh_workspace_ready(CodexManager& manager, const std::string& window,
                                                               const CodexConversationContext& context);
// The files of the window's connected session of an SSH profile.
std::shared_ptr<CodexRemoteFiles> open_agent_remote_files(CodexManager& manager, const std::string& window,
                                                          const std::string& profile_id);
// The canonical folder, or the validation error naming what is wrong.
std::string validate_agent_working_folder(std::string_view path);
// A new empty folder under "codex-remote" in the application's cache folder.
std::string make_isolated_agent_cwd();
// A conversation without a workspace key passes; one whose key no longer
// holds a trusted lease is workspace_untrusted.
void check_conversation_workspace_lease(WorkspaceTrustStore& trust, const CodexConversationPolicy& policy);

struct CodexConversationFolder {
  std::string folder;
  std::string label;
  std::optional<Profile> profile;
};
CodexConversationFolder resolve_conversation_folder(CodexManager& manager, const CodexConversationContext& context,
                                                    bool resume);

// ---- start and resume ----
struct CodexStartThreadResult {
  std::string thread_id;
  std::string model;
  std::string cwd;
  std::vector<std::string> instruction_sources;
};
Json codex_start_thread_result_json(const CodexStartThreadResult& result);

struct CodexResumeThreadResult {
  std::string thread_id;
  std::string model;
  std::string cwd;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::vector<CodexTranscriptMessage> messages;
  std::vector<std::string> instruction_sources;
};
Json codex_resume_thread_result_json(const CodexResumeThreadResult& result);

CodexStartThreadResult start_codex_thread(CodexManager& manager, const std::string& window,
                                          const CodexConversationContext& context,
                                          const std::optional<std::string>& project_id,
                                          const CodexPreferences& preferences);
CodexResumeThreadResult resume_codex_thread(CodexManager& manager, const std::string& window,
                                            const std::string& thread_id, const CodexConversationContext& context,
                                            const CodexPreferences& preferences);

// ---- turns ----
struct CodexSendMessage {
  std::string thread_id;
  std::string message;
  std::vector<std::string> attachment_paths;
  CodexConversationContext context;
  CodexPreferences preferences;
  std::optional<std::string> browser_session_id;
  bool browser_control_enabled = false;
  std::string user_intent_id;
  std::string origin;
};

// Asks the browser whether the session exists, is the window's and is
// available; throws its refusal. Run only when browser control is asked for.
using CodexBrowserCheck = std::function<void(const std::string& session_id, const std::string& window)>;

// The whole send: ownership first, then the bindings, then the turn. The
// turn id.
std::string send_codex_message(const std::shared_ptr<CodexManager>& manager, const std::string& window,
                               const CodexSendMessage& send, const CodexBrowserCheck& browser_check);
// From the message checks to the answer.
std::string start_codex_turn(const std::shared_ptr<CodexManager>& manager, const std::string& window,
                             const CodexSendMessage& send);
// The text of the turn's first input item.
std::string build_codex_message_text(CodexManager& manager, const std::string& window,
                                     const CodexConversationContext& context, std::string_view message,
                                     const std::optional<std::string>& project_instructions);
// The "input" array: the text, the images, then the other files' block.
Json build_codex_turn_input(const std::string& message_text, const std::vector<std::string>& attachment_paths);

// ---- revert ----
struct CodexRevertResult {
  bool reverted = true;
  std::uint64_t files = 0;
};
// {"reverted", "files"}, and its compact text.
Json codex_revert_result_json(const CodexRevertResult& result);
std::string serialize_revert_result(const CodexRevertResult& result);

CodexRevertResult revert_codex_turn_changes(CodexManager& manager, KeyedLocks& remote_saves, const std::string& window,
                                            const std::string& thread_id, const std::string& turn_id,
                                            const CodexConversationContext& context);
// One git run over the diff in reverse: the check alone, or the change.
void revert_local_turn_changes(const std::string& folder, const std::string& diff, bool check);
// One remote file from what the turn left back to what it found (or
// forward again, for a rollback).
void revert_remote_turn_changes(CodexRemoteFiles& files, KeyedLocks& remote_saves, const CodexRecordedFileChange& file,
                                bool forward);

}  // namespace qv
