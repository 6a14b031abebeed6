#include "runtime/own_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>

#include <fmt/format.h>

#include "runtime/fd_io.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

OwnFolder refused(int error, std::string failure) {
  OwnFolder out;
  out.error = error;
  out.failure = std::move(failure);
  return out;
}

std::string not_the_users(const fs::path& shown) {
  return fmt::format("a pasta {} não pertence a este usuário", shown.string());
}

OwnFolder errno_failure(const char* what, const fs::path& shown, int error) {
  return refused(error, fmt::format("não foi possível {} {}: {}", what, shown.string(), std::strerror(error)));
}

// Whether only this user and root can change what the name `entry` in
// `folder` is: the folder is theirs and no one else may add, remove or rename
// names in it, or it is sticky and the name is theirs too.
bool entry_kept(const struct stat& folder, const struct stat& entry) {
  const uid_t me = ::geteuid();
  const auto trusted = [me](uid_t uid) { return uid == me || uid == 0; };
  if (!trusted(folder.st_uid)) return false;
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (folder.st_mode & S_ISVTX) != 0 && trusted(entry.st_uid);
}

// The text of the link `name` in `folder`; empty, with errno set, on failure.
std::string read_link_at(int folder, const std::string& name, std::size_t size_hint) {
  std::string target(size_hint + 1, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (length < 0) return {};
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      if (target.empty()) errno = ENOENT;
      return target;
    }
    target.resize(target.size() * 2);  // grown since it was looked at
  }
}

// The folder `fd` as the user's own: refused (with `foreign`) when another
// user owns it, otherwise narrowed to 0700.
OwnFolder narrowed(UniqueFd fd, const fs::path& shown, const std::string& foreign) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return errno_failure("abrir", shown, errno);
  if (info.st_uid != ::geteuid()) return refused(EACCES, foreign);
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), info.st_mode & 07700) != 0) {
    return errno_failure("proteger", shown, errno);
  }
  OwnFolder out;
  out.fd = std::move(fd);
  return out;
}

// Follows the link `name` in `parent` to the folder it leads to, one name at
// a time as the kernel would, and uses that folder only when no one but the
// user and root could have made or can change any name on the way: the link
// itself (which must be the user's), each folder and link after it, each
// step up (".."), and the folder at the end, which must be the user's own.
// Every step is taken from the descriptor of the folder just checked, so
// what is checked is what is followed.
OwnFolder follow_users_link(int parent, const std::string& name, const fs::path& shown) {
  const std::string link = fmt::format("a pasta {} é um link simbólico", shown.string());
  const auto changeable = [&](int folder, bool own_parent) {
    const fs::path where = fd_final_path(folder).value_or(shown.parent_path());
    return refused(EACCES, fmt::format("{} {} {}, que outros usuários podem alterar; não é uma pasta deste usuário", link,
                                       own_parent ? "em" : "que passa por", where.string()));
  };
  UniqueFd current(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
  if (!current) return errno_failure("abrir", shown, errno);
  std::deque<std::string> names{name};
  int links = 0;
  bool at_link = true;
  while (!names.empty()) {
    const std::string next = std::move(names.front());
    names.pop_front();
    if (next.empty() || next == ".") continue;
    struct stat here {};
    if (::fstat(current.get(), &here) != 0) return errno_failure("abrir", shown, errno);
    if (next == "..") {
      // Up holds only while no one else can move this folder elsewhere.
      UniqueFd up(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat above {};
      if (!up || ::fstat(up.get(), &above) != 0) return errno_failure("abrir", shown, errno);
      if (!entry_kept(above, here)) return changeable(up.get(), false);
      current = std::move(up);
      continue;
    }
    struct stat entry {};
    if (::fstatat(current.get(), next.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      const fs::path missing = fd_final_path(current.get()).value_or(shown.parent_path()) / next;
      if (error == ENOENT) return refused(ENOENT, fmt::format("{} para {}, que não existe", link, missing.string()));
      return errno_failure("abrir", missing, error);
    }
    if (at_link && S_ISLNK(entry.st_mode) && entry.st_uid != ::geteuid()) {
      return refused(EACCES, fmt::format("{} de outro usuário, não uma pasta deste usuário", link));
    }
    if (!entry_kept(here, entry)) return changeable(current.get(), at_link);
    at_link = false;
    if (S_ISLNK(entry.st_mode)) {
      if (++links > kMaxLinks) return refused(ELOOP, fmt::format("{} que passa por links demais", link));
      const std::string target = read_link_at(current.get(), next, static_cast<std::size_t>(entry.st_size));
      if (target.empty()) return errno_failure("abrir", shown, errno);
      if (target.front() == '/') {
        current.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!current) return errno_failure("abrir", shown, errno);
      }
      std::deque<std::string> parts;
      for (std::size_t start = 0; start <= target.size();) {
        const std::size_t end = std::min(target.find('/', start), target.size());
        parts.push_back(target.substr(start, end - start));
        start = end + 1;
      }
      names.insert(names.begin(), parts.begin(), parts.end());
      continue;
    }
    const fs::path at = fd_final_path(current.get()).value_or(shown.parent_path()) / next;
    if (!S_ISDIR(entry.st_mode)) return refused(ENOTDIR, fmt::format("{} para {}, que não é uma pasta", link, at.string()));
    UniqueFd down(::openat(current.get(), next.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (!down || ::fstat(down.get(), &opened) != 0 || !same_inode(opened, entry)) {
      return refused(EAGAIN, fmt::format("{} para {}, que mudou enquanto era aberta", link, at.string()));
    }
    current = std::move(down);
  }
  const fs::path target = fd_final_path(current.get()).value_or(shown);
  struct stat info {};
  if (::fstat(current.get(), &info) != 0) return errno_failure("abrir", shown, errno);
  const std::string foreign = fmt::format("{} para {}, que não pertence a este usuário", link, target.string());
  // Another user's folder is never opened for reading.
  if (info.st_uid != ::geteuid()) return refused(EACCES, foreign);
  UniqueFd fd(::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno_failure("abrir", target, errno);
  return narrowed(std::move(fd), shown, foreign);
}

enum class AtName { FolderOnly, UsersLink };

// Why `name` could not be opened as a folder: what is there, as lstat sees it.
OwnFolder open_failure(int parent, const std::string& name, const fs::path& shown, int open_error, AtName at_name) {
  struct stat there {};
  if (::fstatat(parent, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(there.st_mode)) {
      if (at_name == AtName::UsersLink) return follow_users_link(parent, name, shown);
      return refused(ELOOP, fmt::format("a pasta {} é um link simbólico, não uma pasta deste usuário", shown.string()));
    }
    if (!S_ISDIR(there.st_mode)) return refused(ENOTDIR, fmt::format("{} não é uma pasta", shown.string()));
    if (there.st_uid != ::geteuid()) return refused(EACCES, not_the_users(shown));
  }
  return errno_failure("abrir", shown, open_error);
}

OwnFolder prepare_at(int parent, const std::string& name, const fs::path& shown, AtName at_name) {
  if (name.empty() || name.find('/') != std::string::npos) {
    return refused(EINVAL, fmt::format("{} não é uma pasta", shown.string()));
  }
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return errno_failure("criar", shown, errno);
  // Opened without following a link, and checked through the open folder
  // itself, so that what is checked is what is used and what is narrowed.
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return open_failure(parent, name, shown, errno, at_name);
  return narrowed(std::move(fd), shown, not_the_users(shown));
}

}  // namespace

OwnFolder prepare_own_folder_at(int parent, const std::string& name, const fs::path& shown) {
  return prepare_at(parent, name, shown, AtName::FolderOnly);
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
  if (!parent_fd) return errno_failure("abrir", parent, errno);
  return prepare_at(parent_fd.get(), folder.filename().string(), folder, AtName::UsersLink);
}

}  // namespace qv
