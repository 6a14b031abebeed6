#include "profiles/import_export.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "runtime/unique_fd.h"
#include "text/utf8.h"
#include "text/uuid.h"

namespace qv {
namespace {

constexpr std::string_view kNotRegularFile = "O caminho selecionado não é um arquivo comum.";

[[noreturn]] void fail_io(int error_number) { throw app_error_from_io(io_error_from_errno(error_number)); }

AppError import_too_large(std::uint64_t size) {
  return app_error_with_suggestion(
      new_app_error(AppErrorKind::FileTooLarge,
                    fmt::format("O arquivo tem {} e ultrapassa o limite de {} para importação.",
                                format_byte_size(size), format_byte_size(kMaxImportFileBytes))),
      "Verifique se o arquivo selecionado é uma exportação de perfis.");
}

// Where an existing link points, so that replacing the file keeps the link.
std::string resolve_target(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path;  // a dangling link is replaced by the file
  std::string target(resolved);
  ::free(resolved);
  return target;
}

}  // namespace

std::string read_import_file(const std::string& path) {
  // Non-blocking, so that opening a FIFO without a writer cannot hang; the
  // kind and size are checked on the open file before anything is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) fail_io(errno);
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) fail_io(errno);
  if (!S_ISREG(info.st_mode)) throw validation_error(kNotRegularFile);
  if (static_cast<std::uint64_t>(info.st_size) > kMaxImportFileBytes) {
    throw import_too_large(static_cast<std::uint64_t>(info.st_size));
  }

  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_io(errno);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (text.size() > kMaxImportFileBytes) throw import_too_large(text.size());
  }
  if (!text::is_valid_utf8(text)) {
    throw app_error_from_io(io_error(IoErrorKind::Other, "stream did not contain valid UTF-8"));
  }
  return text;
}

void write_export_file(const std::string& path, const std::string& contents) {
  const std::filesystem::path target(resolve_target(path));
  mode_t mode = 0666;  // narrowed by the umask for a new file
  bool replacing = false;
  struct stat current;
  if (::stat(target.c_str(), &current) == 0) {
    if (!S_ISREG(current.st_mode)) throw validation_error(kNotRegularFile);
    mode = current.st_mode & 07777;
    replacing = true;
  } else if (errno != ENOENT) {
    fail_io(errno);
  }

  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::filesystem::path temp =
      folder / fmt::format(".{}.{}.tmp", target.filename().string(), text::new_uuid_v4());
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) fail_io(errno);
    auto fail_and_remove = [&](int error_number) {
      ::unlink(temp.c_str());
      fail_io(error_number);
    };
    if (replacing && ::fchmod(fd.get(), mode) != 0) fail_and_remove(errno);
    std::string_view rest(contents);
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_and_remove(errno);
      }
      if (n == 0) fail_and_remove(EIO);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0) fail_and_remove(errno);
    if (::close(fd.release()) != 0) fail_and_remove(errno);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temp.c_str());
    fail_io(error_number);
  }
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace qv
