#pragma once

#include "shell/command_table.h"

namespace qv {

// Every git command of the application.
void register_git_commands(CommandTable& table);

// git_status, git_head, git_detect, git_diff, git_blame, git_history,
// git_branches and git_commit_details.
void register_git_view_commands(CommandTable& table);
// git_stage, git_unstage, git_discard, git_set_identity, git_switch_branch
// and git_init.
void register_git_change_commands(CommandTable& table);

}  // namespace qv
