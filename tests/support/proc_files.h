#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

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

// Processes (not zombies) whose command line mentions `text`.
inline std::vector<std::string> processes_mentioning(const std::string& text) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string cmdline = read_proc_file(entry.path() / "cmdline");
    if (cmdline.find(text) != std::string::npos) found.push_back(entry.path().filename().string());
  }
  return found;
}

// A `sleep` argument of about a minute that no other process has: its
// fraction names this test process and call, so the sleep can be found in
// the process table (the test servers run on this machine).
inline std::string unique_sleep_seconds() {
  static std::atomic<unsigned> counter{100};
  return "59." + std::to_string(::getpid()) + std::to_string(counter++);
}

}  // namespace qv::test
