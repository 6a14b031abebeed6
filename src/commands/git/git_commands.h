#pragma once

#include "shell/command_table.h"

namespace qv {

struct AppState;
class ConflictExceptionStore;

// Every git command of the application.
void register_git_commands(CommandTable& table);

// git_status, git_head, git_detect, git_diff, git_blame, git_history,
// git_branches and git_commit_details.
void register_git_view_commands(CommandTable& table);
// git_stage, git_unstage, git_discard, git_set_identity, git_switch_branch,
// git_init and git_commit.
void register_git_change_commands(CommandTable& table);
// The conflict panel and the commit gate: git_conflict_state,
// git_conflict_content, git_conflict_operation, git_commit_preflight,
// git_install_conflict_hook, git_run_conflict_operation,
// git_allow_conflict_marker, git_choose_conflict_side and
// git_mark_conflict_resolved.
void register_git_conflict_commands(CommandTable& table);

// The conflict-marker allowances of the application.
ConflictExceptionStore& require_conflict_exceptions(AppState& state);
// git_fetch, git_pull, git_push, git_sync, git_set_remote and
// git_remove_remote.
void register_git_remote_commands(CommandTable& table);
// The stash, revision, integration and visual rebase commands.
void register_git_workflow_commands(CommandTable& table);

}  // namespace qv
