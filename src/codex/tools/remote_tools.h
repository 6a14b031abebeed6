// The agent's tools on the conversation's SSH server: a folder's listing, a
// text file's read, a checked write and a deletion over the window's SFTP
// session, and one shell command in the trusted workspace folder.
#pragma once

#include "codex/tools/executor.h"
#include "ssh/sftp_client.h"

namespace qv {

// Most bytes of each output stream a command result keeps.
inline constexpr std::size_t kToolExecOutputCap = 16384;
// Seconds a command may run when the call names no usable limit.
inline constexpr std::uint64_t kToolExecDefaultTimeout = 60;

Json run_remote_list(const CodexToolCall& call);
Json run_remote_read_text(const CodexToolCall& call);
Json run_remote_write_text(const CodexToolCall& call);
Json run_remote_delete_path(const CodexToolCall& call);
Json run_remote_exec(const CodexToolCall& call);

// The text of a file inside the root, resolved and read the way
// remote_read_text reads it (checked against a folder swapped meanwhile).
// Throws AppError.
std::string read_remote_text_within(SftpClient& client, const std::string& root, const std::string& path,
                                    const SftpCall& call = {});

// "cd -- <root, quoted> && <command>": the command runs only once the shell
// is in the root, whatever characters the root holds.
std::string remote_exec_command_line(std::string_view workspace_root, std::string_view command);

}  // namespace qv
