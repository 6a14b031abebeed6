#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "runtime/fd_io.h"

namespace qv::test {

// The text of a /proc file, or what could be read of it: a process can end
// while it is read, and its files then fail with ESRCH (which a stream
// reports by throwing).
inline std::string read_proc_file(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  (void)read_whole_fd(fd, text);
  ::close(fd);
  return text;
}

}  // namespace qv::test
