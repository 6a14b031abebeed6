#include "local/local_entries.h"

#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "local/fs_util.h"
#include "local/local_listing.h"
#include "platform/paths.h"
#include "runtime/fd_io.h"

namespace qv {
namespace fs = std::filesystem;
using namespace local_detail;

std::string create_local_file(AuthorizedLocalRoots& registry, std::string_view root, std::string_view folder,
                              std::string_view name, const NewFileContents& contents) {
  NewEntryTarget target = resolve_new_entry_open(registry, root, folder, name);
  const int dir = target.folder.fd.get();
  const int raw = ::openat(dir, target.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (raw < 0) throw map_local_path_io_error(errno, target.path);
  UniqueFd fd(raw);
  std::optional<std::string> bytes;
  try {
    if (contents) bytes = contents(target.name);
  } catch (...) {
    fd.reset();
    ::unlinkat(dir, target.name.c_str(), 0);
    throw;
  }
  if (bytes) {
    Errno error = write_all_fd(fd.get(), *bytes);
    if (!error && ::fsync(fd.get()) != 0) error = errno;
    if (error) {
      fd.reset();
      ::unlinkat(dir, target.name.c_str(), 0);
      throw map_local_path_io_error(error, target.path);
    }
  }
  return display_local_path(target.path);
}

std::string create_local_dir(AuthorizedLocalRoots& registry, std::string_view root, std::string_view folder,
                             std::string_view name) {
  NewEntryTarget target = resolve_new_entry_open(registry, root, folder, name);
  if (::mkdirat(target.folder.fd.get(), target.name.c_str(), 0777) != 0) {
    throw map_local_path_io_error(errno, target.path);
  }
  return display_local_path(target.path);
}

std::string rename_local_path(AuthorizedLocalRoots& registry, std::string_view root, std::string_view path,
                              std::string_view new_name) {
  validate_local_file_name(new_name);
  MutationTarget source = resolve_mutation_open(registry, root, path);
  if (platform::local_path_is_inside(source.root, source.path) && platform::local_path_is_inside(source.path, source.root)) {
    throw validation_error("A raiz do workspace não pode ser renomeada.");
  }
  const std::string target_name(new_name);
  const fs::path target = source.parent.path / target_name;
  const int dir = source.parent.fd.get();
  struct stat existing;
  if (::fstatat(dir, target_name.c_str(), &existing, 0) == 0) {
    throw validation_error(fmt::format("\"{}\" já existe.", display_local_path(target)));
  }
  if (::renameat2(dir, source.name.c_str(), dir, target_name.c_str(), RENAME_NOREPLACE) != 0) {
    throw map_local_io_error(errno, path);
  }
  return display_local_path(target);
}

void delete_local_path(AuthorizedLocalRoots& registry, std::string_view root, std::string_view path) {
  MutationTarget target = resolve_mutation_open(registry, root, path);
  if (platform::local_path_is_inside(target.root, target.path) && platform::local_path_is_inside(target.path, target.root)) {
    throw validation_error("A raiz do workspace não pode ser excluída.");
  }
  if (const Errno error = remove_tree_at(target.parent.fd.get(), target.name)) throw map_local_io_error(error, path);
}

}  // namespace qv
