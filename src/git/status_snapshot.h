// The status view: the whole state of the target's repository in one
// snapshot (branch facts, every changed, untracked and ignored file, remotes,
// identity, git version and what it took to gather them).
#pragma once

#include <string_view>

#include "git/detection.h"
#include "git/status.h"

namespace qv {

// The status command the snapshot is parsed from.
std::vector<std::string> git_status_snapshot_args();

// A folder in no repository gives a snapshot with `repository` false. Over
// SSH the root comes from the session's cache after the first call, and the
// whole gathering is one round trip (span "ssh.git.status").
GitStatusSnapshot read_git_status(const GitContext& git, const Place& target, std::string_view workspace_folder);
// The same, each entry written into `files` as git's output is read instead
// of kept in the snapshot, whose files stay empty.
GitStatusSnapshot read_git_status(const GitContext& git, const Place& target, std::string_view workspace_folder,
                                  GitStatusFilesText& files);

}  // namespace qv
