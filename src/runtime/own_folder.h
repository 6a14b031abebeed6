// The application's own folders (data, cache, runtime) and the folders it
// makes inside them, each the user's alone. They are all prepared the one
// way here: made 0700, or, when there already, used only when the folder at
// that name is a folder of this user's, which is then narrowed to 0700. A
// folder another user owns (one made first in a shared home), a link at the
// name (to whatever folder) and anything that is not a folder are refused,
// naming the folder, and nothing of the user's is written or read there.
//
// Only the last component counts: the folders above it (a shared 1777 data
// home, a home reached through a link the user made) are the user's choice
// and are walked as usual.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/unique_fd.h"

namespace qv {

struct OwnFolder {
  // The folder, open (O_RDONLY | O_DIRECTORY), when it was prepared: files
  // made through it (openat) land in this very folder, whatever becomes of
  // its path.
  UniqueFd fd;
  // Otherwise the errno of the failure (EACCES for another user's folder,
  // ELOOP for a link, ENOTDIR for anything else at the name) and the text
  // that names the folder, for the user.
  int error = 0;
  std::string failure;

  explicit operator bool() const { return static_cast<bool>(fd); }
};

enum class MissingParents { Create, Refuse };

// Prepares the folder at `path`. Its missing parents are made as usual
// (their modes after the umask) unless `parents` is Refuse, where a missing
// parent fails with ENOENT.
OwnFolder prepare_own_folder(const std::filesystem::path& path, MissingParents parents = MissingParents::Create);

// Prepares `name` (one component) inside the open folder `parent`; `shown`
// is the path the messages name.
OwnFolder prepare_own_folder_at(int parent, const std::string& name, const std::filesystem::path& shown);

}  // namespace qv
