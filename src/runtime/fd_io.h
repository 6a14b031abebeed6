// Reading and writing file descriptors without losing bytes to a signal that
// interrupts a call or to a call that moves fewer bytes than asked.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/unique_fd.h"

namespace qv {

// The kernel's final path of an open descriptor (links resolved); none
// where it names nothing reachable (a pipe, a file deleted since).
std::optional<std::filesystem::path> fd_final_path(int fd);

// Whether two looks at files (a name's and an open descriptor's) saw one file.
inline bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// read(2), called again while a signal interrupts it: the bytes read, 0 at
// the end, or -1 with errno set.
ssize_t read_retrying(int fd, void* buffer, std::size_t size);

// Reads until `size` bytes are in or the end comes first: the bytes read, or
// -1 with errno set.
ssize_t read_full(int fd, void* buffer, std::size_t size);

// Appends everything up to the end to `out`, reserving `expected` bytes
// first. 0, or the errno of the failure; EFBIG as soon as more than
// `max_bytes` were read (what was read stays in `out`).
int read_whole_fd(int fd, std::string& out, std::uint64_t max_bytes = UINT64_MAX, std::size_t expected = 0);

// Writes every byte, going on after interrupted and partial writes. 0, or the
// errno of the failure (EIO for a write that moved nothing).
int write_all_fd(int fd, std::string_view bytes);

// Writes the pieces one after the other as one gathered write where the
// descriptor takes it whole, so a reader never wakes to half of them; goes
// on after interrupted and partial writes like write_all_fd.
int write_all_fd(int fd, std::span<const std::string_view> pieces);

// A close-on-exec copy of `fd`, so that it outlives the owner of the
// original; empty for a negative `fd` or a failed copy.
UniqueFd duplicate_fd(int fd);

// Turns O_NONBLOCK on or off: 0, or the errno of the failure.
int set_nonblocking(int fd, bool on = true);

// Reads a non-blocking descriptor until it would block, handing each piece
// to `take`: 1 while more may come, 0 at its end, or -1 with errno set.
template <class Take>
int read_until_blocked(int fd, Take&& take) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read_retrying(fd, buffer, sizeof buffer);
    if (n > 0) {
      take(std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return 0;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
  }
}

// Waits without a time limit until `fd` is ready for `events` (true), or
// until `stop_fd` (-1: none) becomes readable or the wait fails (false).
bool wait_ready_or_stopped(int fd, short events, int stop_fd);

// Sends every byte on a non-blocking socket, waiting for room while
// `stop_fd` stays quiet; false on a failure or a stop. Never raises SIGPIPE.
bool send_all_or_stopped(int socket, std::string_view bytes, int stop_fd);

// Adds one to an eventfd to wake whoever polls it. A counter too full to
// take it is already readable, so a failure changes nothing.
void signal_wake_fd(int fd);

// Holds SIGPIPE back on the calling thread while it lives, so a write to a
// pipe whose reader is gone fails with EPIPE instead of ending the process.
// On leaving it swallows the SIGPIPE such a write raised, but leaves one that
// was already pending when it was made for its rightful handler.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  // Every guarded write succeeded, so none raised SIGPIPE: leaving skips the
  // look for one to swallow (a system call on every write otherwise).
  void none_raised() { raised_none_ = true; }

 private:
  sigset_t previous_;
  bool was_pending_ = false;
  bool raised_none_ = false;
};

}  // namespace qv
