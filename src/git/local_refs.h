// A quick look at a local repository's own files for the commit a plain
// revision text most likely names, without starting git. Only a guess, for
// starting git calls that need the commit before git has been asked: callers
// hold it against git's own answer and use nothing git has not confirmed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// For the repository whose metadata folder is `git_dir` (a folder's own
// .git): the lower-case hexadecimal id that `revision` names when it is a
// full object id, "HEAD", or a branch name no tag or other ref shadows; none
// when the files do not tell at a glance (expressions, packed refs over a
// megabyte, unreadable files).
std::optional<std::string> guess_local_commit(const std::filesystem::path& git_dir, std::string_view revision);

// The metadata folder a repository rooted at `folder` keeps there, as far as
// a look at its .git entry tells: a real folder (not a link, not a linked
// worktree's file) that takes its objects and refs from nowhere else. None
// otherwise.
std::optional<std::filesystem::path> own_git_folder(const std::filesystem::path& folder);

// Whether `git rev-parse --verify NAME` surely finds nothing for the plain
// name `name` in the repository whose own metadata folder is `git_dir`: none
// of the places git tries (the name itself, then under refs/, refs/tags/,
// refs/heads/, refs/remotes/ and as refs/remotes/NAME/HEAD) holds it, loose
// or packed. False whenever the files do not tell for certain (a folder
// that cannot be read, packed refs over a megabyte, another ref store).
bool local_ref_surely_absent(const std::filesystem::path& git_dir, std::string_view name);

}  // namespace qv
