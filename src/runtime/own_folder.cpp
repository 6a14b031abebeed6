#include "runtime/own_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

OwnFolder refused(int error, std::string failure) {
  OwnFolder out;
  out.error = error;
  out.failure = std::move(failure);
  return out;
}

std::string not_the_users(const fs::path& shown) {
  return fmt::format("a pasta {} não pertence a este usuário", shown.string());
}

// Why `name` could not be opened as a folder: what is there, as lstat sees it.
OwnFolder open_failure(int parent, const std::string& name, const fs::path& shown, int open_error) {
  struct stat there {};
  if (::fstatat(parent, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(there.st_mode)) {
      return refused(ELOOP, fmt::format("a pasta {} é um link simbólico, não uma pasta deste usuário", shown.string()));
    }
    if (!S_ISDIR(there.st_mode)) return refused(ENOTDIR, fmt::format("{} não é uma pasta", shown.string()));
    if (there.st_uid != ::geteuid()) return refused(EACCES, not_the_users(shown));
  }
  return refused(open_error, fmt::format("não foi possível abrir {}: {}", shown.string(), std::strerror(open_error)));
}

}  // namespace

OwnFolder prepare_own_folder_at(int parent, const std::string& name, const fs::path& shown) {
  if (name.empty() || name.find('/') != std::string::npos) {
    return refused(EINVAL, fmt::format("{} não é uma pasta", shown.string()));
  }
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    const int error = errno;
    return refused(error, fmt::format("não foi possível criar {}: {}", shown.string(), std::strerror(error)));
  }
  // Opened without following a link, and checked through the open folder
  // itself, so that what is checked is what is used and what is narrowed.
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return open_failure(parent, name, shown, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    const int error = errno;
    return refused(error, fmt::format("não foi possível abrir {}: {}", shown.string(), std::strerror(error)));
  }
  if (info.st_uid != ::geteuid()) return refused(EACCES, not_the_users(shown));
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), info.st_mode & 07700) != 0) {
    const int error = errno;
    return refused(error, fmt::format("não foi possível proteger {}: {}", shown.string(), std::strerror(error)));
  }
  OwnFolder out;
  out.fd = std::move(fd);
  return out;
}

OwnFolder prepare_own_folder(const fs::path& path, MissingParents parents) {
  fs::path folder = path;
  if (folder.filename().empty() && folder.has_parent_path() && folder.parent_path() != folder) {
    folder = folder.parent_path();  // a trailing separator
  }
  const fs::path parent = folder.parent_path();
  if (parents == MissingParents::Create && !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return refused(ec.value(), fmt::format("não foi possível criar {}: {}", parent.string(), ec.message()));
  }
  UniqueFd parent_fd(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) {
    const int error = errno;
    return refused(error, fmt::format("não foi possível abrir {}: {}", parent.string(), std::strerror(error)));
  }
  return prepare_own_folder_at(parent_fd.get(), folder.filename().string(), folder);
}

}  // namespace qv
