#include "runtime/working_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qv {

WorkingFile::~WorkingFile() {
  fd_.reset();
  if (created() && !placed_) ::unlink(path_.c_str());
}

int WorkingFile::create(std::string path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return errno;
  fd_ = std::move(fd);
  path_ = std::move(path);
  return 0;
}

int WorkingFile::place(const std::string& target) {
  if (const int error = fd_.close(); error != 0) return error;
  if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
  placed_ = true;
  return 0;
}

}  // namespace qv
