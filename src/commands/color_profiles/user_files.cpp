#include "commands/color_profiles/user_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "errors/error_mapping.h"
#include "runtime/unique_fd.h"
#include "text/uuid.h"

namespace qv {
namespace {

[[noreturn]] void fail_io(int error_number) { throw app_error_from_io(io_error_from_errno(error_number)); }

[[noreturn]] void fail_not_regular(const std::filesystem::path& path) {
  throw app_error_from_io(io_error(IoErrorKind::Other, fmt::format("{} não é um arquivo regular", path.string())));
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_io(errno);
    }
    if (n == 0) fail_io(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A hidden name beside the target that no other file holds (O_EXCL).
UniqueFd create_sibling(const std::filesystem::path& target, std::filesystem::path& created) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  for (int attempt = 0;; ++attempt) {
    created = folder / fmt::format(".{}.{}.tmp", target.filename().string(), text::new_uuid_v4().substr(0, 8));
    UniqueFd fd(::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() >= 0) return UniqueFd(fd.release());
    if (errno != EEXIST || attempt == 8) fail_io(errno);
  }
}

}  // namespace

std::optional<std::string> read_user_file(const std::filesystem::path& path, std::size_t limit) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) fail_io(errno);
  if (!S_ISREG(info.st_mode)) fail_not_regular(path);
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return std::nullopt;

  // O_NONBLOCK: should the path have become a FIFO since the check, opening
  // it must not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) fail_io(errno);
  if (::fstat(fd.get(), &info) != 0) fail_io(errno);
  if (!S_ISREG(info.st_mode)) fail_not_regular(path);
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return std::nullopt;

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_io(errno);
    }
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

void replace_user_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path target = path;
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) throw app_error_from_io(ec);
    target = std::move(resolved);
  }
  const bool exists = ::stat(target.c_str(), &info) == 0;
  if (exists && !S_ISREG(info.st_mode)) fail_not_regular(target);

  std::filesystem::path temp;
  UniqueFd fd = create_sibling(target, temp);
  auto discard = [&temp] { ::unlink(temp.c_str()); };
  try {
    if (exists) {
      ::fchmod(fd.get(), info.st_mode & 07777);
      // Best effort: only a privileged process may give the file away.
      (void)!::fchown(fd.get(), info.st_uid, info.st_gid);
    }
    write_all(fd.get(), bytes);
    if (::fsync(fd.get()) != 0) fail_io(errno);
    if (::close(fd.release()) != 0) fail_io(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) fail_io(errno);
  } catch (...) {
    discard();
    throw;
  }
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace qv
