// File-descriptor helpers behind the local file operations. Every operation
// opens what it works on once and then acts through that descriptor (and the
// *at calls relative to an opened folder), so a path swapped for a link after
// it was checked cannot redirect the work outside the checked folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "local/local_paths.h"
#include "runtime/fd_io.h"
#include "runtime/unique_fd.h"

namespace qv::local_detail {

// errno of the last failure, 0 on success.
using Errno = int;

// An opened entry and the final path the kernel reports for it.
struct OpenedPath {
  UniqueFd fd;  // O_PATH unless said otherwise
  std::filesystem::path path;
};

using qv::fd_final_path;

// Opens `text` as given (links followed, relative to the working folder) with
// O_PATH and reads its final path: the canonical path of an existing entry.
// A text holding NUL is refused with EINVAL rather than cut short.
Errno canonicalize_open(std::string_view text, OpenedPath& out);

// Opens a canonical path and checks that the descriptor's final path is that
// path; a mismatch (something on the way was replaced since it was resolved)
// gives EXDEV.
Errno open_exact(const std::filesystem::path& canonical, int flags, UniqueFd& out);

// Reopens an O_PATH descriptor with real access flags (same inode).
Errno reopen(int path_fd, int flags, UniqueFd& out);

Errno stat_fd(int fd, struct stat& out);
Errno lstat_at(int dir_fd, const std::string& name, struct stat& out);

LocalFileMetadata metadata_of(const struct stat& st);
std::string timestamp_of(const struct stat& st);

// A regular file (not a folder, link, FIFO, device or socket).
inline bool is_regular(const struct stat& st) { return S_ISREG(st.st_mode); }

// The error that ends an operation when what was opened is not what was
// resolved: the path left the root (or was replaced) in between.
AppError moved_path_error(std::string_view text);

// Maps an errno (EXDEV from open_exact included) naming `text`.
AppError map_errno(Errno error, std::string_view text);

// Unicode lower-case form; the sort and search keys.
std::string lower(std::string_view text);

// Random letters and digits for temporary names.
std::string random_alnum(std::size_t count);

// The last component of a canonical path as a string.
std::string file_name_of(const std::filesystem::path& path);

// Removes the entry `name` in `dir_fd`: a folder with its whole tree (links
// inside removed as links, never entered), anything else as itself. Iterative,
// so deep trees cannot exhaust the stack.
Errno remove_tree_at(int dir_fd, const std::string& name);

// ---- resolution that keeps what it opened -------------------------------------

// resolve_authorized_local_path, keeping the O_PATH descriptor of the entry
// (`path` is its canonical path) and the root it was checked against.
struct Resolved {
  OpenedPath entry;
  std::filesystem::path root;
};
Resolved resolve_open(AuthorizedLocalRoots& registry, std::string_view root, std::string_view path);

// resolve_authorized_local_mutation_path, keeping the parent folder opened.
struct MutationTarget {
  OpenedPath parent;
  std::string name;
  std::filesystem::path path;  // parent joined with name
  std::filesystem::path root;
  struct stat st {};  // the entry's own metadata (links not followed)
};
MutationTarget resolve_mutation_open(AuthorizedLocalRoots& registry, std::string_view root, std::string_view path);

// resolve_new_local_entry_path, keeping the folder opened.
struct NewEntryTarget {
  OpenedPath folder;
  std::string name;
  std::filesystem::path path;
};
NewEntryTarget resolve_new_entry_open(AuthorizedLocalRoots& registry, std::string_view root, std::string_view folder,
                                      std::string_view name);

// read_local_file_limited on an already opened (O_PATH) entry.
LocalFileContents read_opened_file(int path_fd, std::string_view label, std::uint64_t limit);

}  // namespace qv::local_detail
