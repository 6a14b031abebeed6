// A file written under a name of its own before it takes its final one (a
// download that must never show half a file at its name).
#pragma once

#include <sys/types.h>

#include <string>

#include "runtime/unique_fd.h"

namespace qv {

// Created exclusively and never through a link, so that a file or link
// someone else put at its name is neither written nor removed; removed again
// when it goes before it took its final name.
class WorkingFile {
 public:
  WorkingFile() = default;
  WorkingFile(const WorkingFile&) = delete;
  WorkingFile& operator=(const WorkingFile&) = delete;
  ~WorkingFile();

  // Creates the file at `path` with `mode` (less the umask): 0, or the errno.
  int create(std::string path, mode_t mode);
  bool created() const { return !path_.empty(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Closes it and gives it the name `target` in one rename(2), which replaces
  // a file or link there in one step, so the target is never missing and
  // never written through: 0, or the errno. It is then the target's and
  // stays. Flushing it first, and the folder after, is the caller's choice.
  int place(const std::string& target);

 private:
  UniqueFd fd_;
  std::string path_;
  bool placed_ = false;
};

}  // namespace qv
