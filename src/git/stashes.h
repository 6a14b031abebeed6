// The stash list, the patch of one stash, and saving, popping, applying and
// dropping stashes. A stash the user picked from the list is acted on only
// while the current list still holds the same selector with the same commit
// id; apply and preview then name it by that id, so a stash pushed or dropped
// in between cannot change which one git sees.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/detection.h"
#include "git/diff.h"
#include "git/records.h"
#include "git/target.h"

namespace qv {

// The newest 100 stashes, newest first. A list cut at the read limit is
// refused rather than shown in part.
std::vector<GitStashEntry> read_git_stash_list(const GitExecutor& repository);

// An entry from one "selector NUL hash NUL date NUL subject" line; nothing
// for a line with fewer than three NULs.
std::optional<GitStashEntry> parse_git_stash_line(std::string_view line);

// Checks `expected_hash` (7 to 64 hexadecimal digits) and that a fresh list
// holds this selector with it; gives the normalised (trimmed, lower-case) id.
std::string verify_git_stash_identity(const GitExecutor& repository, std::string_view selector,
                                      std::string_view expected_hash);

// The reads open the target's repository inside `workspace_folder` first.
std::vector<GitStashEntry> list_git_stashes(const GitContext& git, const Place& target,
                                            std::string_view workspace_folder);
GitDiff preview_git_stash(const GitContext& git, const Place& target, std::string_view workspace_folder,
                          const std::string& selector, std::string_view expected_hash);

GitOperationResult save_git_stash(const GitContext& git, const Place& repository_target,
                                  const std::optional<std::string>& message);
GitOperationResult pop_git_stash(const GitContext& git, const Place& repository_target);
GitOperationResult apply_git_stash_action(const GitContext& git, const Place& repository_target,
                                          const std::string& selector, std::string_view expected_hash,
                                          GitStashAction action);

}  // namespace qv
