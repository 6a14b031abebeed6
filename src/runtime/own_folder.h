// The application's own folders (data, cache, runtime) and the folders it
// makes inside them, each the user's alone. They are all prepared the one
// way here: made 0700, or, when there already, used only when the folder at
// that name is a folder of this user's, which is then narrowed to 0700. A
// folder another user owns (one made first in a shared home) and anything
// that is not a folder are refused, naming the folder, and nothing of the
// user's is written or read there.
//
// The application's own folders may be a symbolic link the user made (GNU
// stow folding the data folder into a dotfiles folder, a cache moved to
// another disk): such a link is used when no one but the user and root could
// have put it there or can change where it leads. The link is the user's, in
// a folder that only the user or root can change (or a sticky one), and every
// name on the way to its folder (each link it passes through, each folder,
// ".." as well) lies in such a folder too, so that its path keeps leading to
// the folder checked here for as long as only the user and root act; the
// folder it leads to is the user's own and is narrowed like any other. A link
// anyone else made or could replace, or one leading to another user's
// folder, is refused. The folders made inside them take no link at all.
//
// Above the last component the path is the user's choice (a shared 1777 data
// home, a home reached through a link the user made) and is walked as usual.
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
  // ELOOP for a link that is not used, ENOTDIR for anything else at the name)
  // and the text that names the folder, for the user.
  int error = 0;
  std::string failure;

  explicit operator bool() const { return static_cast<bool>(fd); }
};

enum class MissingParents { Create, Refuse };

// Prepares the application's folder at `path` (its data, cache or runtime
// folder: a link of the user's is followed as above). Its missing parents are
// made as usual (their modes after the umask) unless `parents` is Refuse,
// where a missing parent fails with ENOENT.
OwnFolder prepare_own_folder(const std::filesystem::path& path, MissingParents parents = MissingParents::Create);

// Prepares `name` (one component) inside the open folder `parent`, refusing a
// link at that name; `shown` is the path the messages name.
OwnFolder prepare_own_folder_at(int parent, const std::string& name, const std::filesystem::path& shown);

}  // namespace qv
