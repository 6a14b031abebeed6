// Recording the staged changes as a new commit, behind the conflict gate:
// no commit while a file is unmerged or the staged content holds a conflict
// marker the user did not allow.
#pragma once

#include <string>
#include <string_view>

#include "git/detection.h"

namespace qv {

class ConflictExceptionStore;

// The message as git gets it: trimmed of white space at both ends, 1 to 500
// characters, no U+0000; else "A mensagem do commit deve ter entre 1 e 500
// caracteres.".
std::string validate_git_commit_message(std::string_view message);

// `git commit --no-gpg-sign -m` with the trimmed message, after the preflight.
GitOperationResult create_git_commit(const GitContext& git, ConflictExceptionStore& exceptions,
                                     const Place& repository_target, std::string_view message);

}  // namespace qv
