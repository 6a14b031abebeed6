#include "storage/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "errors/error_mapping.h"
#include "runtime/fd_io.h"
#include "runtime/unique_fd.h"
#include "storage/json_store.h"
#include "text/uuid.h"

namespace qv {
namespace {

// Where an existing link points; a dangling link is replaced by the file.
std::filesystem::path link_target(const std::filesystem::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  std::filesystem::path target(resolved);
  ::free(resolved);
  return target;
}

}  // namespace

void replace_file_contents(const std::filesystem::path& path, std::string_view bytes,
                           const std::function<AppError(const std::filesystem::path& target)>& not_regular) {
  const std::filesystem::path target = link_target(path);
  struct stat current;
  const bool replacing = ::stat(target.c_str(), &current) == 0;
  if (!replacing && errno != ENOENT) throw_io_errno(errno);
  if (replacing && !S_ISREG(current.st_mode)) throw not_regular(target);

  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::filesystem::path temp =
      folder / fmt::format(".{}.{}.tmp", target.filename().string(), text::new_uuid_v4());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) throw_io_errno(errno);
  const auto fail_and_remove = [&](int error_number) {
    ::unlink(temp.c_str());
    throw_io_errno(error_number);
  };
  if (replacing) {
    if (::fchmod(fd.get(), current.st_mode & 07777) != 0) fail_and_remove(errno);
    // Only a privileged process may give the file away; others keep theirs.
    (void)!::fchown(fd.get(), current.st_uid, current.st_gid);
  }
  if (const int error = write_all_fd(fd.get(), bytes)) fail_and_remove(error);
  if (::fsync(fd.get()) != 0) fail_and_remove(errno);
  if (const int error = fd.close()) fail_and_remove(error);
  if (::rename(temp.c_str(), target.c_str()) != 0) fail_and_remove(errno);
  sync_parent_folder(target);
}

}  // namespace qv
