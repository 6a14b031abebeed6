// A place's files behind one interface: on this machine through the local
// file system, on an SSH server through the session's SFTP channel. Paths
// are relative to the place's folder; an absolute path, a ".." component or
// a symbolic link that leads outside the folder is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class PlaceEntryKind : std::uint8_t { File, Folder, Link, Other };

struct PlaceFileInfo {
  PlaceEntryKind kind = PlaceEntryKind::File;
  std::uint64_t size = 0;
  // Seconds since the epoch, when known.
  std::optional<std::int64_t> modified;
};

struct PlaceEntry {
  std::string name;
  PlaceFileInfo info;
};

// Throws AppError (not found, permission, validation) unless said otherwise.
class PlaceFiles {
 public:
  virtual ~PlaceFiles() = default;

  // What the path names (a final symbolic link followed); none when nothing
  // is there.
  virtual std::optional<PlaceFileInfo> stat(std::string_view path) = 0;
  // The whole file; a file larger than `limit` bytes is refused before any
  // of it is read.
  virtual std::string read(std::string_view path, std::uint64_t limit) = 0;
  // Replaces (or creates) the file in one step: readers see the old bytes or
  // the new ones, never a part.
  virtual void write_atomic(std::string_view path, std::string_view bytes) = 0;
  // The folder's entries ("." and ".." left out), sorted by name.
  virtual std::vector<PlaceEntry> list(std::string_view folder) = 0;
};

}  // namespace qv
