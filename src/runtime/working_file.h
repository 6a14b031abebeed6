// A file written under a name of its own before it takes its final one: every
// file the application writes on the user's disk (a save, an export, a store,
// a download) goes through it, so that nobody sees half a file at the final
// name, and nobody but the owner can open the file while it is being filled.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "runtime/unique_fd.h"

namespace qv {

// The process's umask, read without changing it (umask(2) can only be read by
// setting it, which races with every file another thread creates meanwhile).
// When it cannot be read, 077: files then stay private rather than open.
mode_t process_umask();

// The mode a new file gets where nothing else decides: 0666 less the umask.
mode_t new_file_mode();

// Created exclusively, never through a link, with no access for anyone but
// its owner (0600): a file or link someone else put at its name is neither
// written nor removed, and nobody else can open it while its content is
// incomplete. Its final mode (new_file_mode() unless the caller sets another,
// such as the replaced file's) is given only when the content is complete,
// just before it takes its name. Removed again when it goes before it took
// its final name.
class WorkingFile {
 public:
  enum class Flush { None, ToDisk };

  WorkingFile() = default;
  WorkingFile(WorkingFile&& other) noexcept;
  WorkingFile& operator=(WorkingFile&&) = delete;
  WorkingFile(const WorkingFile&) = delete;
  WorkingFile& operator=(const WorkingFile&) = delete;
  ~WorkingFile();

  // Creates the file at `path`: 0, or the errno.
  int create(std::string path) { return create_at(AT_FDCWD, std::move(path)); }
  // Creates `name` inside the folder open as `dir`, which the caller keeps
  // open for as long as this file lives; its rename happens there too.
  int create_at(int dir, std::string name);

  bool created() const { return created_; }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return name_; }

  // The permission bits it gets once complete.
  void set_final_mode(mode_t mode) { final_mode_ = mode & 07777; }
  // The owner and group it gets once complete, where this process may give
  // them (only a privileged one may give a file away; others keep theirs).
  void set_final_owner(uid_t uid, gid_t gid) { final_owner_ = {uid, gid}; }

  // Its content is complete: gives it its final owner and mode, flushes it to
  // the disk when asked, and closes it: 0, or the errno. Once is enough;
  // place() does it when it was not done.
  int seal(Flush flush);

  // Seals it (unless sealed) and gives it the name `target` (beside it: in
  // the same folder for create_at) in one rename(2), which replaces a file or
  // link there in one step, so the target is never missing and never written
  // through: 0, or the errno. It is then the target's and stays. Flushing the
  // folder after is the caller's choice.
  int place(const std::string& target, Flush flush = Flush::ToDisk);

  // Removes it now; it is no longer this object's.
  void discard();

 private:
  UniqueFd fd_;
  int dir_ = AT_FDCWD;
  std::string name_;
  std::optional<mode_t> final_mode_;
  std::optional<std::pair<uid_t, gid_t>> final_owner_;
  bool created_ = false;
  bool sealed_ = false;
  bool placed_ = false;
};

}  // namespace qv
