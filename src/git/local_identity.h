// The author identity of one repository: user.name and user.email in the
// repository's own configuration, never the user's global one.
#pragma once

#include <string_view>

#include "git/detection.h"

namespace qv {

// Both texts trimmed; a name of 1 to 200 bytes and an e-mail of 1 to 320
// bytes, neither with NUL or a line break ("Nome ou e-mail Git inválido.").
// The name is written first; a failure of the e-mail leaves the new name.
GitOperationResult set_git_identity(const GitContext& git, const Place& repository_target, std::string_view name,
                                    std::string_view email);

}  // namespace qv
