#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// Processes (not zombies) whose working folder is `folder`.
inline std::size_t processes_in_folder(const std::filesystem::path& folder) {
  std::size_t count = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::error_code error;
    const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", error);
    if (error || cwd != folder) continue;
    const std::string stat = read_proc_file(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    ++count;
  }
  return count;
}

// A `sleep` argument of about a minute that no other process has: its
// fraction names this test process and call, so the sleep can be found in
// the process table (the test servers run on this machine).
inline std::string unique_sleep_seconds() {
  static std::atomic<unsigned> counter{100};
  return "59." + std::to_string(::getpid()) + std::to_string(counter++);
}

// A "Vm...:" figure of this process's status, in KiB.
inline std::uint64_t own_status_kib(const std::string& name) {
  const std::string status = read_proc_file("/proc/self/status");
  const std::size_t at = status.find(name + ":");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + name.size() + 1, nullptr, 10);
}

// How far this process's resident memory rose above its level before
// `work` ran, in KiB. Free memory goes back to the system and the peak is
// reset first (clear_refs 5), so that neither earlier peaks nor freed pages
// that `work` could reuse hide what it takes.
inline std::uint64_t peak_rss_growth_kib(const std::function<void()>& work) {
  ::malloc_trim(0);
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::write(fd, "5", 1);
    ::close(fd);
  }
  const std::uint64_t before = own_status_kib("VmRSS");
  work();
  const std::uint64_t peak = own_status_kib("VmHWM");
  return peak > before ? peak - before : 0;
}

// The scheduler state letter ('R', 'S', 'Z', ...) in a /proc stat file, or 0
// when the thread or process is gone.
inline char stat_state(const std::string& stat_path) {
  const std::string text = read_proc_file(stat_path);
  const std::size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

inline char thread_state(pid_t tid) { return stat_state("/proc/self/task/" + std::to_string(tid) + "/stat"); }
inline char process_state(pid_t pid) { return stat_state("/proc/" + std::to_string(pid) + "/stat"); }

}  // namespace qv::test
