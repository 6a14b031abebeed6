#include "runtime/working_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "runtime/fd_io.h"

namespace qv {

mode_t process_umask() {
  constexpr mode_t kUnknown = 077;
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd) return kUnknown;
  std::string status;
  if (read_whole_fd(fd.get(), status, 1 << 16, 0) != 0) return kUnknown;
  const std::string_view key = "\nUmask:";
  const std::size_t at = status.find(key);
  if (at == std::string::npos) return kUnknown;
  std::size_t i = at + key.size();
  while (i < status.size() && (status[i] == '\t' || status[i] == ' ')) ++i;
  mode_t mask = 0;
  std::size_t digits = 0;
  for (; i < status.size() && status[i] >= '0' && status[i] <= '7'; ++i, ++digits) {
    mask = static_cast<mode_t>((mask << 3) | static_cast<mode_t>(status[i] - '0'));
  }
  return digits == 0 ? kUnknown : (mask & 0777);
}

mode_t new_file_mode() { return 0666 & ~process_umask(); }

WorkingFile::WorkingFile(WorkingFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      dir_(other.dir_),
      name_(std::move(other.name_)),
      final_mode_(other.final_mode_),
      final_owner_(other.final_owner_),
      created_(std::exchange(other.created_, false)),
      sealed_(other.sealed_),
      placed_(other.placed_) {}

WorkingFile::~WorkingFile() {
  fd_.reset();
  if (created_ && !placed_) ::unlinkat(dir_, name_.c_str(), 0);
}

int WorkingFile::create_at(int dir, std::string name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno;
  fd_ = std::move(fd);
  dir_ = dir;
  name_ = std::move(name);
  created_ = true;
  return 0;
}

int WorkingFile::seal(Flush flush) {
  if (sealed_) return 0;
  // The owner first: a change of owner clears the set-user and set-group
  // bits that the mode then gives back.
  if (final_owner_) (void)!::fchown(fd_.get(), final_owner_->first, final_owner_->second);
  const mode_t mode = final_mode_ ? *final_mode_ : new_file_mode();
  if (::fchmod(fd_.get(), mode) != 0) return errno;
  if (flush == Flush::ToDisk && ::fsync(fd_.get()) != 0) return errno;
  if (const int error = fd_.close(); error != 0) return error;
  sealed_ = true;
  return 0;
}

int WorkingFile::place(const std::string& target, Flush flush) {
  if (const int error = seal(flush); error != 0) return error;
  if (::renameat(dir_, name_.c_str(), dir_, target.c_str()) != 0) return errno;
  placed_ = true;
  return 0;
}

void WorkingFile::discard() {
  fd_.reset();
  if (created_ && !placed_) ::unlinkat(dir_, name_.c_str(), 0);
  created_ = false;
}

}  // namespace qv
