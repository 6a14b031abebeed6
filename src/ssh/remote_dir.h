// Checks for a folder on an SSH server that becomes a workspace: the server's
// canonical path for it, and the user-facing error for an SFTP failure on it.
#pragma once

#include <string>
#include <string_view>

#include "errors/app_error.h"

namespace qv {

class SftpError;

// The canonical path as the server returned it, without trailing "/" (a path
// of slashes only gives "/"). Refuses an empty path, one that does not start
// with "/" and one holding a NUL byte: validation "O servidor SSH retornou um
// caminho canônico inválido.".
std::string check_canonical_remote_path(std::string_view path);

// Logs the failure and turns it into the user's error: no such file gives
// remote_dir_not_found naming the folder, permission denied gives
// permission_denied naming it, anything else the generic internal error.
AppError remote_dir_error_from_sftp(const SftpError& failure, std::string_view requested_path);

}  // namespace qv
