// A walk of a remote folder tree, depth first, each folder's entries in the
// order the server lists them. The folders still open are kept on the heap,
// so a deep tree cannot exhaust the call stack.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sftp/listing.h"
#include "ssh/sftp_client.h"

namespace qv {

// A folder of the walk: its remote path and what the caller keeps beside it
// (the matching local folder, say).
template <class Extra>
struct RemoteWalkFolder {
  std::string path;
  Extra extra;
};

// Lists `root` and visits its entries; `visit` returns the folder to descend
// into for an entry (listed and visited before the entries after it), or none
// to go on beside it. `leave` sees each folder once its entries are done, the
// root last. Throws AppError (a listing fails as map_sftp_list_error), or what
// the callbacks throw.
template <class Extra>
void walk_remote_tree(
    SftpClient& client, RemoteWalkFolder<Extra> root,
    const std::function<std::optional<RemoteWalkFolder<Extra>>(const RemoteWalkFolder<Extra>& folder,
                                                               const SftpName& entry)>& visit,
    const std::function<void(const RemoteWalkFolder<Extra>& folder)>& leave = nullptr) {
  struct Level {
    RemoteWalkFolder<Extra> folder;
    std::vector<SftpName> entries;
    std::size_t next = 0;
  };
  std::vector<Level> levels;
  std::vector<SftpName> first = remote_folder_children(client, root.path);
  levels.push_back(Level{std::move(root), std::move(first)});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.entries.size()) {
      const RemoteWalkFolder<Extra> done = std::move(level.folder);
      levels.pop_back();
      if (leave) leave(done);
      continue;
    }
    const SftpName& entry = level.entries[level.next++];
    std::optional<RemoteWalkFolder<Extra>> child = visit(level.folder, entry);
    if (!child) continue;
    std::vector<SftpName> entries = remote_folder_children(client, child->path);
    levels.push_back(Level{std::move(*child), std::move(entries)});  // invalidates `level`
  }
}

}  // namespace qv
