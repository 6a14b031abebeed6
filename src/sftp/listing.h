// One remote folder as the file explorer shows it: every name the server
// returns except "." and "..", folders and links first, then files, each
// group by lower-cased name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/codec_fwd.h"
#include "ssh/sftp_client.h"

namespace qv {

enum class EntryKind { File, Directory, Symlink };

struct SftpDirEntry {
  std::string name;
  std::string path;
  EntryKind kind = EntryKind::File;
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified_at;
  bool permission_denied = false;
  std::optional<std::uint32_t> permissions;
};

// The kind by bit tests on the mode, as the explorer has always shown it:
// sockets and block devices list as folders.
EntryKind entry_kind_of(const std::optional<std::uint32_t>& mode);

// The folder's entries in display order. Throws AppError (map_sftp_list_error).
std::vector<SftpDirEntry> sftp_read_dir(SftpClient& client, const std::string& path, const SftpCall& call = {});

// A folder's names, as read by the listing, made into its entries in display
// order; each entry's path is `path` joined with its name.
std::vector<SftpDirEntry> sftp_dir_entries(const std::string& path, std::vector<SftpName> names);

// Every name of a folder in the order the listing keeps ("." and ".."
// included). `at_end` runs once the last name is in, before the folder is
// closed (requests it starts share the close's round trip). Throws SftpError.
std::vector<SftpName> read_remote_folder_names(SftpClient& client, const std::string& path, const SftpCall& call = {},
                                               const std::function<void()>& at_end = nullptr);

// Reads a whole folder, handing each batch of names to `take` as the server
// sends it ("." and ".." included), then closes the folder. Throws SftpError,
// or what `take` throws.
void read_remote_folder(SftpClient& client, const std::string& path,
                        const std::function<void(std::vector<SftpName>&& batch)>& take, const SftpCall& call = {},
                        const std::function<void()>& at_end = nullptr);

// The folder's names in the order the server sent them, without "." and
// "..". Throws AppError (map_sftp_list_error).
std::vector<SftpName> remote_folder_children(SftpClient& client, const std::string& path);

// The entry as an in-memory object, keys in byte order.
Json sftp_dir_entry_object(const SftpDirEntry& entry);

}  // namespace qv

template <>
struct qv::json::Codec<qv::EntryKind> : qv::json::Declared<qv::EntryKind> {};
QV_JSON_DECLARED(qv::EntryKind)

template <>
struct qv::json::Codec<qv::SftpDirEntry> : qv::json::Declared<qv::SftpDirEntry> {};
QV_JSON_DECLARED(qv::SftpDirEntry)
