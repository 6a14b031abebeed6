// Another local user's view of a folder: watches it with inotify and opens
// every file the moment it appears there, as someone waiting for a working
// file to open and keep would (spinning on the queue rather than sleeping).
// Prints "ready" once the watches are set; when
// its standard input ends, prints "seen N opened M" and the names it could
// open, one per line, and exits.
//
//   qv_open_watcher FOLDER...
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qv_open_watcher FOLDER...\n");
    return 2;
  }
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return 3;
  std::map<int, int> folders;  // watch descriptor -> folder descriptor
  for (int i = 1; i < argc; ++i) {
    const int folder = ::open(argv[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int wd = ::inotify_add_watch(watch, argv[i], IN_CREATE);
    if (folder < 0 || wd < 0) {
      std::fprintf(stderr, "cannot watch %s\n", argv[i]);
      return 4;
    }
    folders[wd] = folder;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  long seen = 0;
  std::vector<std::string> opened;
  std::vector<int> kept;  // held open, as the one who reads the content later would
  alignas(inotify_event) char buffer[1 << 16];
  // Spins on the queue rather than sleeping in poll: a working file is
  // opened within microseconds of its creation, as a determined reader's
  // would be. The end of input is looked at between empty reads.
  bool ending = false;
  for (unsigned idle = 0;; ++idle) {
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len == 0 || (event->mask & IN_ISDIR)) continue;
      ++seen;
      const int fd = ::openat(folders[event->wd], event->name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        opened.emplace_back(event->name);
        kept.push_back(fd);
      }
    }
    if (n > 0) {
      idle = 0;
      continue;
    }
    // The input ended after the last read found the queue empty: done.
    if (ending) break;
    if (idle % 4096 != 0) continue;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    char ignored[256];
    if (::poll(&input, 1, 0) > 0 && ::read(STDIN_FILENO, ignored, sizeof ignored) <= 0) ending = true;
  }
  std::printf("seen %ld opened %zu\n", seen, opened.size());
  for (const std::string& name : opened) std::printf("%s\n", name.c_str());
  return 0;
}
