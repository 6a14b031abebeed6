// The rules every operation on the user's own files applies before touching
// the disk: which roots are authorised, how a path is made canonical and shown
// to be inside a root, how a single entry name is checked, how operating-system
// failures become AppError values and how a whole file is read under a limit.
//
// Paths are compared byte for byte, component by component: no case folding,
// no string-prefix test (/work2 is not inside /work). Canonical paths come
// from the final path of an opened file, so links on the way are followed.
// Every operation here blocks on the file system and throws AppError.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "local/local_registry.h"
#include "runtime/unique_fd.h"
#include "text/time_text.h"

namespace qv {

// ---- roots -----------------------------------------------------------------

// Canonicalises `root` (an existing folder), records it and returns the
// display form of the canonical folder.
std::string authorize_local_root(AuthorizedLocalRoots& registry, std::string_view root);

// The root path to resolve against: the caller's text when it is stored as
// given, else its canonical form when that is stored. Otherwise
// permission_denied with "Abra novamente esta pasta pelo seletor do workspace Local.".
std::filesystem::path require_authorized_local_root(AuthorizedLocalRoots& registry, std::string_view root);

// Display texts of every root, sorted by their lower-case forms (stable).
std::vector<std::string> list_authorized_local_roots(AuthorizedLocalRoots& registry);

// The canonical path of an existing folder, or the mapped failure /
// "A pasta Local selecionada não é um diretório.".
std::filesystem::path canonicalize_local_root(std::string_view root);

// ---- path resolution ---------------------------------------------------------

// The canonical path of an existing entry inside the authorised `root` (links
// followed). `path` is taken as given (callers pass absolute paths).
std::filesystem::path resolve_authorized_local_path(AuthorizedLocalRoots& registry, std::string_view root,
                                                    std::string_view path);

// For an entry about to be deleted or renamed: its canonical parent (inside the
// root) joined with its own last name; a link is addressed as the link itself.
std::filesystem::path resolve_authorized_local_mutation_path(AuthorizedLocalRoots& registry, std::string_view root,
                                                             std::string_view path);

// The path of a not yet existing entry `name` in the folder `folder` inside
// the root; refuses a bad name, a folder that is not one and an existing entry.
std::filesystem::path resolve_new_local_entry_path(AuthorizedLocalRoots& registry, std::string_view root,
                                                   std::string_view folder, std::string_view name);


// ---- display and errors -------------------------------------------------------

// The text shown for a path: invalid UTF-8 as U+FFFD, an extended-length
// prefix removed (never present on POSIX paths, kept for stored texts).
std::string display_local_path(const std::filesystem::path& path);
std::string display_local_path_text(std::string_view text);

// not found / access denied / anything else (the logged internal error),
// naming `text`.
AppError map_local_io_error(const IoError& error, std::string_view text);
AppError map_local_io_error(int error_number, std::string_view text);
// The same, naming the display form of `path`.
AppError map_local_path_io_error(const IoError& error, const std::filesystem::path& path);
AppError map_local_path_io_error(int error_number, const std::filesystem::path& path);

// One entry name, never a path: throws the validation error for a name that
// is not a single component or that Windows reserves (the names must stay
// usable on every platform the workspace may be opened from).
void validate_local_file_name(std::string_view name);

AppError invalid_image_name_error();

// ---- whole-file reads ------------------------------------------------------------

struct LocalFileMetadata {
  std::uint64_t size = 0;
  text::TimePoint modified{};
  mode_t mode = 0;
};

struct LocalFileContents {
  std::string bytes;
  LocalFileMetadata metadata;
};

// Reads the whole regular file at `path`, a canonical path from the
// resolution above; `label` is the path as the UI gave it, for messages.
// A folder, a link or any other non-regular entry (FIFO, device, socket) gives
// "Isso é uma pasta, não um arquivo."; a size above `limit` gives
// file_too_large. The file opened is checked to be the one at `path`.
LocalFileContents read_local_file_limited(const std::filesystem::path& path, std::string_view label,
                                          std::uint64_t limit);
// The same, returning only the content.
std::string read_local_file_bounded(const std::filesystem::path& path, std::string_view label, std::uint64_t limit);

// A file opened by the checks of read_local_file_limited (and refused by
// them, with the same errors) for one pass through its bytes: a reader that
// looks at each byte once (a CSV file hashed and read record by record) then
// never holds a file of many megabytes whole.
class LocalFileReader {
 public:
  LocalFileReader(UniqueFd fd, LocalFileMetadata metadata, std::string_view label, std::uint64_t limit)
      : fd_(std::move(fd)), metadata_(metadata), label_(label), limit_(limit) {}

  // What the opened file's metadata said before any byte was read.
  const LocalFileMetadata& metadata() const { return metadata_; }
  // Up to `room` bytes into `into`; 0 at the end of the file. Throws
  // file_too_large once more than the limit has arrived (a file that grew
  // while it was read) and the mapped error of a failed read.
  std::size_t read(char* into, std::size_t room);

 private:
  UniqueFd fd_;
  LocalFileMetadata metadata_;
  std::string label_;
  std::uint64_t limit_;
  std::uint64_t read_ = 0;
};
LocalFileReader open_local_file_reader(const std::filesystem::path& path, std::string_view label,
                                       std::uint64_t limit);

// ---- window paths ----------------------------------------------------------------

struct LocalPathArg {
  std::string path;  // canonical
  bool is_directory = false;
};

// The local path handed to a new window: refuses NUL and texts of 32,768 bytes
// or more, then canonicalises (any failure: not found "arquivo local").
LocalPathArg validate_local_path_arg(std::string_view path);

// The RFC 3339 text of a file time ("+00:00", fraction only when not zero).
std::string local_timestamp_text(text::TimePoint time);

}  // namespace qv
