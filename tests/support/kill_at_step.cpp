// Preloaded into a program (LD_PRELOAD) to end it with SIGKILL just before
// its Nth step on the disk under a folder: a call that creates, writes,
// flushes, truncates, renames, links, removes or changes the mode of a file
// there (the folder's "logs" aside). A test runs the program once for each N,
// so that it is killed at every step it takes there, in turn, until a run
// ends by itself.
//
//   QV_KILL_UNDER   the folder (an absolute path, no trailing slash)
//   QV_KILL_AT_STEP N, counted from 1; 0 or unset: never killed
//
// Each step counted is also written, as one line "<n> <call> <path>", to
// the file QV_KILL_STEPS names when it is set, so that a failure can tell
// where the kill came.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<long> steps{0};

const char* under() {
  static const char* folder = getenv("QV_KILL_UNDER");
  return folder;
}

long kill_at() {
  static const long at = [] {
    const char* text = getenv("QV_KILL_AT_STEP");
    return text ? atol(text) : 0L;
  }();
  return at;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Whether `path` (relative ones against the working folder, `dir` for the
// *at calls) is inside the folder and not in its logs.
bool inside(int dir, const char* path) {
  const char* folder = under();
  if (!folder || !path) return false;
  char full[4096];
  if (path[0] == '/') {
    snprintf(full, sizeof full, "%s", path);
  } else {
    char base[4096];
    ssize_t n = -1;
    if (dir == AT_FDCWD) {
      if (getcwd(base, sizeof base)) n = static_cast<ssize_t>(strlen(base));
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
      n = readlink(link, base, sizeof base - 1);
    }
    if (n < 0) return false;
    base[n] = '\0';
    snprintf(full, sizeof full, "%s/%s", base, path);
  }
  const size_t length = strlen(folder);
  if (strncmp(full, folder, length) != 0 || (full[length] != '/' && full[length] != '\0')) return false;
  return strncmp(full + length, "/logs/", 6) != 0 && strcmp(full + length, "/logs") != 0;
}

bool fd_inside(int fd) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0 || target[0] != '/') return false;
  target[n] = '\0';
  return inside(AT_FDCWD, target);
}

void step(const char* call, const char* path) {
  const long n = ++steps;
  if (const char* log = getenv("QV_KILL_STEPS")) {
    const int fd = real<int (*)(const char*, int, ...)>("open")(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      char line[4200];
      const int size = snprintf(line, sizeof line, "%ld %s %s\n", n, call, path ? path : "");
      if (size > 0) (void)real<ssize_t (*)(int, const void*, size_t)>("write")(fd, line, static_cast<size_t>(size));
      real<int (*)(int)>("close")(fd);
    }
  }
  if (n == kill_at()) kill(getpid(), SIGKILL);
}

void path_step(const char* call, int dir, const char* path) {
  if (inside(dir, path)) step(call, path);
}

void fd_step(const char* call, int fd) {
  if (under() && fd_inside(fd)) step(call, "");
}

bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  if (writes(flags)) path_step("open", AT_FDCWD, path);
  return real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  if (writes(flags)) path_step("open", AT_FDCWD, path);
  return real<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  if (writes(flags)) path_step("openat", dir, path);
  return real<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  if (writes(flags)) path_step("openat", dir, path);
  return real<int (*)(int, const char*, int, ...)>("openat64")(dir, path, flags, mode);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  fd_step("write", fd);
  return real<ssize_t (*)(int, const void*, size_t)>("write")(fd, buffer, size);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t at) {
  fd_step("pwrite", fd);
  return real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, buffer, size, at);
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off_t at) {
  fd_step("pwrite", fd);
  return real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64")(fd, buffer, size, at);
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
  fd_step("writev", fd);
  return real<ssize_t (*)(int, const struct iovec*, int)>("writev")(fd, pieces, count);
}

int ftruncate(int fd, off_t size) {
  fd_step("ftruncate", fd);
  return real<int (*)(int, off_t)>("ftruncate")(fd, size);
}

int ftruncate64(int fd, off_t size) {
  fd_step("ftruncate", fd);
  return real<int (*)(int, off_t)>("ftruncate64")(fd, size);
}

int fsync(int fd) {
  fd_step("fsync", fd);
  return real<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
  fd_step("fdatasync", fd);
  return real<int (*)(int)>("fdatasync")(fd);
}

int rename(const char* from, const char* to) {
  if (inside(AT_FDCWD, from) || inside(AT_FDCWD, to)) step("rename", to);
  return real<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (inside(from_dir, from) || inside(to_dir, to)) step("renameat", to);
  return real<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (inside(from_dir, from) || inside(to_dir, to)) step("renameat2", to);
  return real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(from_dir, from, to_dir, to,
                                                                                       flags);
}

int link(const char* from, const char* to) {
  if (inside(AT_FDCWD, to)) step("link", to);
  return real<int (*)(const char*, const char*)>("link")(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (inside(to_dir, to)) step("linkat", to);
  return real<int (*)(int, const char*, int, const char*, int)>("linkat")(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  path_step("unlink", AT_FDCWD, path);
  return real<int (*)(const char*)>("unlink")(path);
}

// std::filesystem::remove goes through remove(3), which glibc carries out
// without calling unlink through the symbol.
int remove(const char* path) {
  path_step("remove", AT_FDCWD, path);
  return real<int (*)(const char*)>("remove")(path);
}

int unlinkat(int dir, const char* path, int flags) {
  path_step("unlinkat", dir, path);
  return real<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}

int mkdir(const char* path, mode_t mode) {
  path_step("mkdir", AT_FDCWD, path);
  return real<int (*)(const char*, mode_t)>("mkdir")(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  path_step("mkdirat", dir, path);
  return real<int (*)(int, const char*, mode_t)>("mkdirat")(dir, path, mode);
}

int chmod(const char* path, mode_t mode) {
  path_step("chmod", AT_FDCWD, path);
  return real<int (*)(const char*, mode_t)>("chmod")(path, mode);
}

int fchmod(int fd, mode_t mode) {
  fd_step("fchmod", fd);
  return real<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int fchmodat(int dir, const char* path, mode_t mode, int flags) {
  path_step("fchmodat", dir, path);
  return real<int (*)(int, const char*, mode_t, int)>("fchmodat")(dir, path, mode, flags);
}

}  // extern "C"
