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

}  // namespace qv
