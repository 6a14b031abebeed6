// The small value rules every remote file operation applies alike: the
// content hash, the two forms of a modification time, the folder test, child
// paths and the paths the SFTP wire cannot carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ssh/sftp_client.h"

namespace qv {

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

// A path the SFTP wire cannot carry intact: a NUL byte would cut it short on
// the server (OpenSSH's server drops the whole SFTP session on it). Refused
// with "O caminho remoto é inválido." before anything is sent.
void refuse_unsendable_path(std::string_view path);

}  // namespace qv
