// The visual rebase: the plan (the commits of the current line since a base,
// oldest first, each a pick) and its execution. The user's edited plan is
// held against a fresh plan, written as git's todo text, and handed to one
// interactive rebase through a sequence editor that only copies that text
// over git's todo file. A recovery branch at the old HEAD is made first and
// never deleted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "git/detection.h"
#include "git/records.h"
#include "git/target.h"

namespace qv {

// The prefix of every recovery branch; 32 lower-case hexadecimal digits
// follow it.
inline constexpr std::string_view kRebaseRecoveryPrefix = "quorvalent-backup-";

// Reads only. 1 to 100 commits without merges, or a validation error.
GitRebasePreview plan_git_rebase(const GitExecutor& repository, const std::string& base);

GitRebasePreview preview_git_rebase(const GitContext& git, const Place& target, std::string_view workspace_folder,
                                    const std::string& base);

// The step hashes sorted by bytes, each once.
std::vector<std::string> collect_rebase_step_hashes(const std::vector<GitRebaseStep>& steps);

// The todo text for `steps` (which must name exactly the plan's commits, in
// any order): one "action hash" line per step, and after a reword an exec
// line that sets the new message. Does no I/O.
std::string build_rebase_todo(const GitRebasePreview& plan, const std::vector<GitRebaseStep>& steps);

// The `-c` value that makes git's sequence editor write `todo` over git's own
// todo file and nothing else.
std::string rebase_sequence_editor_config(std::string_view todo);

// Checks, plans again, makes the recovery branch and runs the rebase. The
// message ends with the line naming the recovery branch; a failed rebase
// keeps git's message and names the branch in its suggestion.
GitOperationResult start_git_rebase(const GitContext& git, const Place& repository_target,
                                    const std::string& revision, std::string_view expected_hash,
                                    const std::vector<GitRebaseStep>& steps);

}  // namespace qv
