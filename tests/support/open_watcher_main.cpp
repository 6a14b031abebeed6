// Another local user's view of a folder: watches it with inotify and opens
// every file the moment it appears there, as someone waiting for a working
// file to open and keep would. Prints "ready" once the watches are set; when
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
  for (;;) {
    pollfd entries[2] = {{watch, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) continue;
    if (entries[0].revents & POLLIN) {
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
      continue;  // events first: the end of input is read once none wait
    }
    if (entries[1].revents & (POLLIN | POLLHUP)) {
      char ignored[256];
      if (::read(STDIN_FILENO, ignored, sizeof ignored) <= 0) break;
    }
  }
  std::printf("seen %ld opened %zu\n", seen, opened.size());
  for (const std::string& name : opened) std::printf("%s\n", name.c_str());
  return 0;
}
