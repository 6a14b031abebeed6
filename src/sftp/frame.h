// What every remote file command shares: binding a session to the calling
// window, reaching the session's one SFTP client, turning SFTP failures into
// the user's errors, telling the remote file index that a profile's snapshots
// are stale, and the small value rules (hash, times, folder test, child
// paths) that all operations use alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.h"
#include "ssh/sftp_client.h"

namespace qv {

struct AppState;
class RemoteIndexStore;
class SshSessionRegistry;

// Fails unless the registry holds the session and the window owns it.
void require_window_ssh_session(SshSessionRegistry& registry, const std::string& window_label,
                                const std::string& session_id);
// require_window_ssh_session, then the session's SFTP client.
std::shared_ptr<SftpClient> window_sftp_client(AppState& state, const std::string& window_label,
                                               const std::string& session_id);

// not_found / permission_denied for the path, else the generic internal error.
AppError map_sftp_error(const SftpError& error, std::string_view path);
// The same for a folder walk: a missing folder is remote_dir_not_found.
AppError map_sftp_list_error(const SftpError& error, std::string_view path);

// The remote file index drops every snapshot of a profile; throws AppError
// when it cannot save itself. The index installs its own when it is built;
// until one is installed there is nothing to drop.
using RemoteIndexInvalidator =
    std::function<void(const std::shared_ptr<RemoteIndexStore>& index, const std::string& profile_id)>;
void set_remote_index_invalidator(RemoteIndexInvalidator invalidator);

// Drops the session's profile from the index now; never fails.
void invalidate_remote_index_for_session(AppState& state, const std::string& session_id);
// The same on a pool task; returns at once and records "save.index" when done.
void spawn_remote_index_invalidation(AppState& state, const std::string& session_id);

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string content_sha256(std::string_view bytes);
// RFC 3339 UTC with "+00:00"; none for a missing time or the time 0.
std::optional<std::string> format_remote_mtime(std::optional<std::uint32_t> mtime);
// The listing's form: the time 0 is written as the epoch.
std::optional<std::string> format_listing_mtime(std::optional<std::uint32_t> mtime);
// Permission bits present with the bit 040000 set (block devices and sockets too).
bool is_folder_attributes(const SftpAttributes& attributes);
// folder + name, with a "/" between them unless the folder ends with one.
std::string child_path(std::string_view folder, std::string_view name);

// Whole milliseconds since `start` on the monotonic clock.
std::uint64_t sftp_elapsed_ms(std::chrono::steady_clock::time_point start);

// A path the SFTP wire cannot carry intact: a NUL byte would cut it short on
// the server (OpenSSH's server drops the whole SFTP session on it). Refused
// with "O caminho remoto é inválido." before anything is sent.
void refuse_unsendable_path(std::string_view path);

}  // namespace qv
