#include "commands/color_profiles/user_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "errors/error_mapping.h"
#include "runtime/fd_io.h"
#include "runtime/unique_fd.h"
#include "storage/file_replace.h"

namespace qv {
namespace {

[[noreturn]] void fail_io(int error_number) { throw app_error_from_io(io_error_from_errno(error_number)); }

AppError not_regular_error(const std::filesystem::path& path) {
  return app_error_from_io(io_error(IoErrorKind::Other, fmt::format("{} não é um arquivo regular", path.string())));
}

}  // namespace

std::optional<std::string> read_user_file(const std::filesystem::path& path, std::size_t limit) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) fail_io(errno);
  if (!S_ISREG(info.st_mode)) throw not_regular_error(path);
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return std::nullopt;

  // O_NONBLOCK: should the path have become a FIFO since the check, opening
  // it must not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) fail_io(errno);
  if (::fstat(fd.get(), &info) != 0) fail_io(errno);
  if (!S_ISREG(info.st_mode)) throw not_regular_error(path);
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return std::nullopt;

  std::string bytes;
  const int error = read_whole_fd(fd.get(), bytes, limit, static_cast<std::size_t>(info.st_size));
  if (error == EFBIG) return std::nullopt;
  if (error != 0) fail_io(error);
  return bytes;
}

void replace_user_file(const std::filesystem::path& path, std::string_view bytes) {
  replace_file_contents(path, bytes, not_regular_error);
}

}  // namespace qv
