// The remote file explorer's changes: the multi-file save, deleting,
// creating, permissions, copying and renaming, all over one session's SFTP
// client. Each throws AppError.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec_fwd.h"
#include "sftp/save.h"
#include "ssh/sftp_client.h"

namespace qv {

// One entry of a multi-file save as the UI sends it; any other key is refused.
struct RemoteTransactionWrite {
  std::string path;
  std::string content;
  std::string expected_hash;
  bool allow_empty_overwrite = false;
};

struct WrittenFileInfo {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::string> modified_at;
  std::string content_hash;
};

// All files get their new content or all keep the old one, as far as the
// server lets the rollback through.
std::vector<WrittenFileInfo> write_remote_files_transaction(SftpClient& client,
                                                            const std::vector<RemoteTransactionWrite>& writes);

// A file or link by one REMOVE, a folder with everything in it.
void sftp_remove_path(SftpClient& client, const std::string& path);
// Depth first; the first failure ends it and nothing is rolled back.
void remove_remote_dir_recursive(SftpClient& client, const std::string& folder);

// How a name may hold a backslash: refused, as the user's own commands take
// names that other systems read too, or as a character of the name, as
// POSIX servers read it.
enum class RemoteBackslash : std::uint8_t { Refused, Character };
// A single name: not blank, not "." or "..", no slash, backslash (unless
// taken as a character) or control.
void validate_remote_name(std::string_view name, RemoteBackslash backslash = RemoteBackslash::Refused);
// Absolute, not "/", no control characters, no "." or ".." segments, a valid
// last name.
void validate_remote_file_path(std::string_view path, RemoteBackslash backslash = RemoteBackslash::Refused);

// A new empty file; refuses an existing path.
SftpWriteResult create_remote_file_exclusive(SftpClient& client, const std::string& path);
// The bytes through a temporary file in place of the path.
SftpWriteResult write_remote_file_bytes(SftpClient& client, const std::string& path, std::string_view bytes);
// What a new file starts with, given its last name; nothing leaves it empty.
using NewRemoteFileContents = std::function<std::optional<std::string>(std::string_view name)>;
// create_remote_file_exclusive, then what `contents` gives for its name
// written in place (the file is removed again when that write fails).
SftpWriteResult sftp_create_file(SftpClient& client, const std::string& path, const NewRemoteFileContents& contents);
void sftp_create_dir(SftpClient& client, const std::string& path);
void sftp_set_permissions(SftpClient& client, const std::string& path, std::uint32_t mode);

// Copies a file or a folder's tree into dest_dir under the same name.
void sftp_copy_path(SftpClient& client, const std::string& source_path, const std::string& dest_dir);
void copy_remote_dir_recursive(SftpClient& client, const std::string& source, const std::string& target);

// The path the entry takes with its new name inside the same folder.
std::string rename_target_path(std::string_view path, std::string_view new_name);
// Renames and returns the new path.
std::string sftp_rename_path(SftpClient& client, const std::string& path, std::string_view new_name);

}  // namespace qv

template <>
struct qv::json::Codec<qv::RemoteTransactionWrite> : qv::json::Declared<qv::RemoteTransactionWrite> {};
QV_JSON_DECLARED(qv::RemoteTransactionWrite)

template <>
struct qv::json::Codec<qv::WrittenFileInfo> : qv::json::Declared<qv::WrittenFileInfo> {};
QV_JSON_DECLARED(qv::WrittenFileInfo)
