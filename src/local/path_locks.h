// Saves of the same file inside the process run one at a time: the hash check
// and the final rename of one save never interleave with another save's.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

namespace qv::local_detail {

// Holds the locks of a set of canonical paths, taken in sorted order so that
// two holders of overlapping sets cannot deadlock.
class PathLocks {
 public:
  explicit PathLocks(std::vector<std::filesystem::path> paths);
  ~PathLocks();
  PathLocks(const PathLocks&) = delete;
  PathLocks& operator=(const PathLocks&) = delete;

 private:
  std::vector<std::filesystem::path> paths_;
};

}  // namespace qv::local_detail
