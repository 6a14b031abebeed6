#include "local/local_import.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "local/fs_util.h"
#include "platform/paths.h"
#include "runtime/fd_io.h"
#include "logging/log.h"
#include "text/utf8.h"

namespace qv {
namespace fs = std::filesystem;
using namespace local_detail;

namespace {

AppError not_real_source_error() { return validation_error("A origem externa precisa ser um arquivo ou pasta real."); }

// Copies the content, the permission bits and the modification time of the
// regular file `source` into a new file `name` in `dest_dir`.
Errno copy_file(int source, const struct stat& st, int dest_dir, const std::string& name) {
  const int raw = ::openat(dest_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return errno;
  UniqueFd dest(raw);
  for (;;) {
    const ssize_t n = ::copy_file_range(source, nullptr, dest.get(), nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // A file system pair without copy_file_range: plain reads and writes.
    char buffer[1 << 16];
    for (;;) {
      const ssize_t got = read_retrying(source, buffer, sizeof buffer);
      if (got < 0) return errno;
      if (got == 0) break;
      if (const Errno error = write_all_fd(dest.get(), std::string_view(buffer, static_cast<std::size_t>(got)))) {
        return error;
      }
    }
    break;
  }
  if (::fchmod(dest.get(), st.st_mode & 07777) != 0) return errno;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(dest.get(), times) != 0) return errno;
  return 0;
}

// Copies the opened `source` (O_PATH, already known not to be a link) to the
// new entry `name` in `dest_dir`. `shown` is the path the copy will finally
// have, for messages. Iterative: deep trees cannot exhaust the stack.
void copy_external_tree(int source, const fs::path& source_path, int dest_dir, const std::string& name,
                        const fs::path& shown) {
  struct stat st;
  if (const Errno error = stat_fd(source, st)) throw map_local_path_io_error(error, source_path);
  if (S_ISLNK(st.st_mode)) throw not_real_source_error();
  if (S_ISREG(st.st_mode)) {
    UniqueFd readable;
    if (const Errno error = reopen(source, O_RDONLY | O_NONBLOCK | O_NOCTTY, readable)) {
      throw map_local_path_io_error(error, shown);
    }
    if (const Errno error = copy_file(readable.get(), st, dest_dir, name)) throw map_local_path_io_error(error, shown);
    return;
  }
  if (!S_ISDIR(st.st_mode)) throw not_real_source_error();

  struct Frame {
    DIR* dir;
    UniqueFd dest;
    fs::path source_path;
    fs::path shown;
  };
  std::vector<Frame> stack;
  auto close_all = [&stack] {
    for (Frame& frame : stack) ::closedir(frame.dir);
    stack.clear();
  };
  // Creates the folder `entry` in `parent_dest` and opens the source folder.
  auto enter = [&](int source_parent, const char* source_name, int parent_dest, const std::string& entry,
                   fs::path from, fs::path to) {
    if (::mkdirat(parent_dest, entry.c_str(), 0777) != 0) throw map_local_path_io_error(errno, to);
    const int dest_fd = ::openat(parent_dest, entry.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dest_fd < 0) throw map_local_path_io_error(errno, to);
    UniqueFd dest(dest_fd);
    const int fd = ::openat(source_parent, source_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
      const Errno error = errno;
      if (fd >= 0) ::close(fd);
      throw map_local_path_io_error(error, from);
    }
    stack.push_back(Frame{dir, std::move(dest), std::move(from), std::move(to)});
  };

  try {
    enter(source, ".", dest_dir, name, source_path, shown);
    while (!stack.empty()) {
      Frame& top = stack.back();
      errno = 0;
      const dirent* item = ::readdir(top.dir);
      if (!item) {
        if (errno != 0) throw internal_error(io_error_from_errno(errno).text);
        ::closedir(top.dir);
        stack.pop_back();
        continue;
      }
      const std::string entry(item->d_name);
      if (entry == "." || entry == "..") continue;
      const int here = ::dirfd(top.dir);
      const fs::path from = top.source_path / entry;
      const fs::path to = top.shown / entry;
      struct stat child;
      if (const Errno error = lstat_at(here, entry, child)) throw map_local_path_io_error(error, from);
      if (S_ISDIR(child.st_mode)) {
        const int dest = top.dest.get();
        enter(here, entry.c_str(), dest, entry, from, to);
      } else if (S_ISREG(child.st_mode)) {
        // Opened without following a link, and checked to be the same file.
        const int raw = ::openat(here, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (raw < 0) throw map_local_path_io_error(errno, to);
        UniqueFd file(raw);
        struct stat opened;
        if (const Errno error = stat_fd(file.get(), opened)) throw map_local_path_io_error(error, from);
        if (!is_regular(opened)) continue;
        if (const Errno error = copy_file(file.get(), opened, top.dest.get(), entry)) {
          throw map_local_path_io_error(error, to);
        }
      }
      // Links, FIFOs, devices and sockets are left out.
    }
  } catch (...) {
    close_all();
    throw;
  }
}

// Swaps the finished copy `temp` with the existing entry `name`, then removes
// the old entry (now under `temp`).
void replace_existing(int dir, const std::string& temp, const std::string& name, const fs::path& target) {
  if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0) {
    if (const Errno error = remove_tree_at(dir, temp)) {
      log::warn(log::kLocalFiles, "não foi possível remover a versão substituída",
                {{"path", display_local_path(target)}, {"error", io_error_from_errno(error).text}});
    }
    return;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throw map_local_path_io_error(errno, target);
  // No atomic exchange on this file system: move the old entry aside first
  // and put it back if the copy cannot take its place.
  const std::string aside = "." + name + ".quorvalent-import-old-" + random_alnum(6);
  if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) != 0) {
    throw map_local_path_io_error(errno, target);
  }
  if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0) {
    const Errno error = errno;
    ::renameat2(dir, aside.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
    throw map_local_path_io_error(error, target);
  }
  if (const Errno error = remove_tree_at(dir, aside)) {
    log::warn(log::kLocalFiles, "não foi possível remover a versão substituída",
              {{"path", display_local_path(target)}, {"error", io_error_from_errno(error).text}});
  }
}

}  // namespace

std::string import_external_path(AuthorizedLocalRoots& registry, std::string_view root, std::string_view source,
                                 std::string_view destination_dir, const std::optional<std::string>& target_name,
                                 bool replace) {
  OpenedPath from;
  if (const Errno error = canonicalize_open(source, from)) throw map_local_io_error(error, source);
  struct stat own;
  if (::lstat(std::string(source).c_str(), &own) != 0) throw map_local_io_error(errno, source);
  if (S_ISLNK(own.st_mode)) throw validation_error("Links simbólicos externos não podem ser importados.");

  const std::string source_name = from.path.filename().string();
  if (source_name.empty() || !text::is_valid_utf8(source_name)) {
    throw validation_error("O caminho externo não possui um nome válido.");
  }
  const std::string name = target_name ? *target_name : source_name;
  validate_local_file_name(name);

  Resolved destination = resolve_open(registry, root, destination_dir);
  struct stat folder;
  if (stat_fd(destination.entry.fd.get(), folder) != 0 || !S_ISDIR(folder.st_mode)) {
    throw validation_error("A pasta de destino não é um diretório.");
  }
  const fs::path target = destination.entry.path / name;
  if (platform::local_path_is_inside(target, from.path)) {
    throw validation_error("Não é possível copiar uma pasta para dentro dela mesma.");
  }

  const int dir = destination.entry.fd.get();
  struct stat existing;
  const bool exists = ::fstatat(dir, name.c_str(), &existing, 0) == 0;
  if (exists && !replace) throw validation_error(fmt::format("\"{}\" já existe.", display_local_path(target)));
  if (exists && ::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    throw map_local_path_io_error(errno, target);
  }

  // The copy is built under a hidden name and only then takes its place.
  std::string temp;
  for (;;) {
    temp = "." + name + ".quorvalent-import-" + random_alnum(6);
    struct stat taken;
    if (::fstatat(dir, temp.c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0) break;
  }
  try {
    copy_external_tree(from.fd.get(), from.path, dir, temp, target);
    if (exists) {
      replace_existing(dir, temp, name, target);
    } else if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) throw validation_error(fmt::format("\"{}\" já existe.", display_local_path(target)));
      throw map_local_path_io_error(errno, target);
    }
  } catch (...) {
    remove_tree_at(dir, temp);
    throw;
  }
  return display_local_path(target);
}

}  // namespace qv
