// The agent's tools on the conversation's SSH server: a folder's listing, a
// text file's read, a checked write and a deletion over the window's SFTP
// session, and one shell command in the trusted workspace folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/agent_tool.h"
#include "runtime/cancellation.h"
#include "runtime/owner_keys.h"
#include "sftp/listing.h"
#include "sftp/save.h"
#include "ssh/sftp_client.h"
#include "ssh_exec/ssh_exec.h"

namespace qv {

class KeyedLocks;
class SshRootShellSpares;
class ProfileStore;
class SshSessionRegistry;

// Most bytes of each output stream a command result keeps.
inline constexpr std::size_t kToolExecOutputCap = 16384;
// Seconds a command may run when the call names no usable limit.
inline constexpr std::uint64_t kToolExecDefaultTimeout = 60;

struct AgentRemoteSources {
  std::shared_ptr<ProfileStore> profiles;
  std::shared_ptr<SshSessionRegistry> ssh_sessions;
  // Saves of one remote path text queue here, shared with the editor's.
  std::shared_ptr<KeyedLocks> remote_saves;
  // Shells started ahead for the calls' scripts; none: each starts its own.
  std::shared_ptr<SshRootShellSpares> root_shells;
};

AgentTools remote_agent_tools(AgentRemoteSources sources);

// The bodies of the tools, on the arguments the checks rewrote.
Json run_remote_list(const AgentRemoteSources& sources, const AgentToolCall& call);
Json run_remote_read_text(const AgentRemoteSources& sources, const AgentToolCall& call);
Json run_remote_write_text(const AgentRemoteSources& sources, const AgentToolCall& call);
Json run_remote_delete_path(const AgentRemoteSources& sources, const AgentToolCall& call);
Json run_remote_exec(const AgentRemoteSources& sources, const AgentToolCall& call);

// The text of a file inside the root on the connected session of the
// profile in the window, resolved and read the way remote_read_text reads
// it: on a server whose account has a shell, the file its folder holds once
// entered; otherwise the checked SFTP read, only where no other user can
// change a folder on the way. Throws AppError.
std::string read_remote_text_within(const AgentRemoteSources& sources, const std::string& owner_label,
                                    const std::string& profile_id, const std::string& root, const std::string& path,
                                    const CancellationToken& cancel = CancellationToken());

// One script (POSIX sh) on the connected session of the key's profile (in
// its window; any window's for a key without one), run by /bin/sh through
// the place's remote loop without the registry held, on a shell of
// `spares` started ahead when there is one. The limit is clamped to 1..120
// seconds and covers the whole run; the script's standard input ends at
// once; each stream keeps kSshExecStreamLimit bytes and is decoded as UTF-8
// with invalid bytes replaced. Throws AppError:
// validation when no session of the key is connected, the time-out error
// (the output read so far is dropped), canceled "Comando cancelado." when
// `cancel` fires, the SSH failure of a channel or request the server refused.
SshExecOutput run_agent_remote_command(const std::shared_ptr<SshSessionRegistry>& sessions, const WindowProfileKey& key,
                                       std::string_view script, std::uint64_t timeout_secs,
                                       const CancellationToken& cancel = CancellationToken(),
                                       SshRootShellSpares* spares = nullptr);

// The command run only once the shell stands in the root itself (the
// physical folder, checked as the file tools check the folders they act
// in), whatever characters the root holds and whatever lists and lines the
// command has: otherwise none of it runs.
std::string remote_exec_command_line(std::string_view workspace_root, std::string_view command);

// Whether a shell command could destroy data: a deleting or shutting-down
// program, or a forced clean, prune or reset, as whole words.
bool is_risky_remote_command(std::string_view command);

Json file_stat_to_json(const SftpWriteResult& saved);
Json remote_entries_to_json(const std::vector<SftpDirEntry>& entries);

}  // namespace qv
