#include "local/fs_util.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "runtime/fd_io.h"
#include "text/unicode.h"

namespace qv::local_detail {
namespace fs = std::filesystem;

namespace {

Errno open_raw(const char* path, int flags, UniqueFd& out) {
  for (;;) {
    const int fd = ::open(path, flags | O_CLOEXEC);
    if (fd >= 0) {
      out = UniqueFd(fd);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

}  // namespace

Errno canonicalize_open(std::string_view text, OpenedPath& out) {
  if (text.find('\0') != std::string_view::npos) return EINVAL;
  const std::string owned(text);
  // An entry replaced by a rename between the open and the query of its path
  // (a save in progress) is looked up again by its name.
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd fd;
    if (const Errno error = open_raw(owned.c_str(), O_PATH, fd)) return error;
    std::optional<fs::path> final_path = fd_final_path(fd.get());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (st.st_nlink == 0 && !S_ISDIR(st.st_mode)) continue;
    if (!final_path) return EXDEV;
    out.fd = std::move(fd);
    out.path = std::move(*final_path);
    return 0;
  }
  return ENOENT;
}

Errno open_exact(const fs::path& canonical, int flags, UniqueFd& out) {
  UniqueFd fd;
  if (const Errno error = open_raw(canonical.c_str(), flags, fd)) return error;
  const std::optional<fs::path> final_path = fd_final_path(fd.get());
  if (!final_path || final_path->native() != canonical.native()) return EXDEV;
  out = std::move(fd);
  return 0;
}

Errno reopen(int path_fd, int flags, UniqueFd& out) {
  const std::string link = fmt::format("/proc/self/fd/{}", path_fd);
  return open_raw(link.c_str(), flags, out);
}

Errno stat_fd(int fd, struct stat& out) { return ::fstat(fd, &out) == 0 ? 0 : errno; }

Errno lstat_at(int dir_fd, const std::string& name, struct stat& out) {
  return ::fstatat(dir_fd, name.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

LocalFileMetadata metadata_of(const struct stat& st) {
  LocalFileMetadata meta;
  meta.size = static_cast<std::uint64_t>(st.st_size);
  meta.mode = st.st_mode;
  meta.modified = text::TimePoint(std::chrono::duration_cast<text::TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return meta;
}

std::string timestamp_of(const struct stat& st) { return local_timestamp_text(metadata_of(st).modified); }

AppError moved_path_error(std::string_view text) {
  return app_error_with_suggestion(
      new_app_error(AppErrorKind::PermissionDenied, fmt::format("Permissão negada ao acessar \"{}\".", text)),
      "O Quorvalent só acessa caminhos dentro da pasta Local escolhida.");
}

AppError map_errno(Errno error, std::string_view text) {
  if (error == EXDEV) return moved_path_error(text);
  return map_local_io_error(error, text);
}

std::string lower(std::string_view text) { return text::to_lower(text); }

std::string random_alnum(std::size_t count) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(kAlphabet[pick(engine)]);
  return out;
}

std::string file_name_of(const fs::path& path) { return path.filename().string(); }

Errno remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st;
  if (const Errno error = lstat_at(dir_fd, name, st)) return error;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : errno;

  // Each frame is an opened folder and the name it has in its parent; a
  // folder is removed once everything in it is gone.
  struct Frame {
    DIR* dir = nullptr;
    std::string name;
  };
  std::vector<Frame> stack;
  auto open_frame = [&](int parent, const std::string& entry, Frame& frame) -> Errno {
    const int fd = ::openat(parent, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      const Errno error = errno;
      ::close(fd);
      return error;
    }
    frame.dir = dir;
    frame.name = entry;
    return 0;
  };
  auto close_frame = [](Frame& frame) {
    if (frame.dir) ::closedir(frame.dir);
    frame.dir = nullptr;
  };

  Errno result = 0;
  {
    Frame first;
    if (const Errno error = open_frame(dir_fd, name, first)) return error;
    stack.push_back(std::move(first));
  }
  while (!stack.empty() && result == 0) {
    Frame& top = stack.back();
    errno = 0;
    const dirent* entry = ::readdir(top.dir);
    if (!entry) {
      if (errno != 0) {
        result = errno;
        break;
      }
      const std::string done = top.name;
      close_frame(top);
      stack.pop_back();
      const int parent = stack.empty() ? dir_fd : ::dirfd(stack.back().dir);
      if (::unlinkat(parent, done.c_str(), AT_REMOVEDIR) != 0) result = errno;
      continue;
    }
    const std::string_view child(entry->d_name);
    if (child == "." || child == "..") continue;
    const int here = ::dirfd(top.dir);
    struct stat child_st;
    if (const Errno error = lstat_at(here, std::string(child), child_st)) {
      if (error == ENOENT) continue;
      result = error;
      break;
    }
    if (S_ISDIR(child_st.st_mode)) {
      Frame frame;
      if (const Errno error = open_frame(here, std::string(child), frame)) {
        result = error;
        break;
      }
      stack.push_back(std::move(frame));
    } else if (::unlinkat(here, entry->d_name, 0) != 0 && errno != ENOENT) {
      result = errno;
    }
  }
  for (Frame& frame : stack) close_frame(frame);
  return result;
}

}  // namespace qv::local_detail
