#include "storage/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "errors/error_mapping.h"
#include "runtime/fd_io.h"
#include "runtime/working_file.h"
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
  WorkingFile file;
  if (const int error = file.create(temp.string()); error != 0) throw_io_errno(error);
  if (replacing) {
    file.set_final_mode(current.st_mode & 07777);
    file.set_final_owner(current.st_uid, current.st_gid);
  }
  if (const int error = write_all_fd(file.fd(), bytes)) throw_io_errno(error);
  if (const int error = file.place(target.string()); error != 0) throw_io_errno(error);
  sync_parent_folder(target);
}

}  // namespace qv
