// Listing every file under a remote folder: one shell line (rg, git or find)
// whose NUL-separated output names become entries, or a walk over SFTP that
// needs nothing on the server. Neither reads file contents, nor touches the
// index or the trust lease: the quick-open command does both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "remote_files/remote_index.h"
#include "remote_search/remote_engine.h"
#include "runtime/cancellation.h"
#include "runtime/waits.h"
#include "ssh_exec/ssh_exec.h"
#include "workspace_search/records.h"

namespace qv {

class SftpClient;
class SshSessionRegistry;

inline constexpr std::size_t kRemoteListMaxEntries = 100'000;
// The shell engines keep this much standard output, as a plain exec would.
inline constexpr std::size_t kRemoteListOutputLimit = 1'048'576;
inline constexpr NamedWait kRemoteListLimit{"remote_files.listing", std::chrono::seconds(60)};
// Folders the find line prunes and the SFTP walk never enters.
inline constexpr std::string_view kRemoteListSkippedFolders[] = {".git",  "node_modules", "target",
                                                                 "dist",  "build",        "vendor"};

// The shell line of a shell engine (Ripgrep, GitGrep or FindGrep) listing
// `folder`; every outside value is quoted with text::shell_quote. The rg line
// runs the rg the probe script finds, by its full path when it is not on PATH.
std::string build_remote_list_command(std::string_view folder, const WorkspaceSearchOptions& options,
                                      RemoteSearchEngine engine);

// Turns a shell engine's finished run (names each ended by a NUL) into
// entries, in output order. Throws the generic internal AppError when the run
// printed nothing and did not exit with 0. A run cut short (output cap, more
// than 100000 names, an error reported by the engine) comes back marked
// incomplete.
RemoteFileListing parse_remote_list_output(std::string_view folder, const SshExecOutput& output);

// The shell engines. Throws AppError (exec failures unchanged).
RemoteFileListing list_remote_workspace_files(SshSessionRegistry& registry, const WindowProfileKey& scope,
                                              const std::string& folder, const WorkspaceSearchOptions& options,
                                              RemoteSearchEngine engine, const CancellationToken& cancel = {});

// The SFTP walk: up to 8 folder reads in flight, symlinks never followed,
// skipped and (unless searchHidden) hidden folders not entered, include and
// exclude applied to files; sorted by relativePath. Any failed folder read
// fails the whole walk. Throws AppError; the canceled error when `cancel`
// fires. `max_entries` is the cap (tests lower it).
RemoteFileListing walk_remote_workspace_sftp(const std::shared_ptr<SftpClient>& client, const std::string& folder,
                                             const WorkspaceSearchOptions& options,
                                             const CancellationToken& cancel = {},
                                             std::size_t max_entries = kRemoteListMaxEntries);
RemoteFileListing walk_remote_workspace_sftp(SshSessionRegistry& registry, const std::string& session_id,
                                             const std::string& folder, const WorkspaceSearchOptions& options,
                                             const CancellationToken& cancel = {});

}  // namespace qv
