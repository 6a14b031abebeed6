// Workspace files and working folders shared by tasks, tests and debug
// sessions: reading a small workspace-relative text file, resolving a
// relative working folder to an absolute folder inside the workspace, and
// the text rules behind both. Paths are compared byte for byte with "/" as
// the only separator: nothing that decides containment folds case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class PlaceHandle;
class SshSessionRegistry;

inline constexpr std::size_t kMaxRelativeCwdBytes = 512;

// A working folder written relative to the workspace: not blank, at most 512
// bytes, not rooted, no drive prefix, no NUL/LF/CR and no ".." segment
// (backslashes read as slashes). Throws the validation error otherwise.
void validate_relative_cwd(std::string_view cwd);

// The root without its trailing "/", one "/", and the relative path with
// backslashes turned into "/" and its leading "/" removed.
std::string normalize_workspace_path(std::string_view root, std::string_view relative);

// Whether any segment of `path`, split at every "/" and "\\", is exactly "..".
bool path_has_parent_segment(std::string_view path);

// The text of a workspace-relative file of the opened place (locally or over
// SFTP); none when it does not exist. Throws AppError: reading failures,
// file_too_large_error for a text over `limit` bytes, a file that is not
// UTF-8 text.
std::optional<std::string> read_workspace_file(PlaceHandle& place, std::string_view relative, std::uint64_t limit);

// The absolute working folder for `cwd` inside the opened place: canonical
// locally, the server's real path over SSH. Throws AppError.
std::string resolve_task_cwd(PlaceHandle& place, SshSessionRegistry* sessions, std::string_view cwd);

}  // namespace qv
