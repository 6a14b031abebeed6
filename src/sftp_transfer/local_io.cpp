#include "sftp_transfer/local_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "errors/error_mapping.h"

namespace qv::transfer_detail {

LocalPathParts split_local_path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool leading_dot = false;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part == "." && start == 0) leading_dot = true;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  LocalPathParts out;
  if (parts.empty()) return out;  // "", "/", "." and the like
  const std::string_view last = parts.back();
  if (last != "..") out.name = std::string(last);
  std::string parent = absolute ? "/" : (leading_dot ? "." : "");
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!parent.empty() && parent.back() != '/') parent += '/';
    parent.append(parts[i]);
  }
  out.parent = std::move(parent);
  return out;
}

std::string join_local(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

AppError io_errno_error(int error_number) { return app_error_from_io(io_error_from_errno(error_number)); }

AppError sftp_io_error(const SftpError& error) {
  const IoErrorKind kind = error.kind == SftpError::Kind::Timeout ? IoErrorKind::TimedOut : IoErrorKind::Other;
  return app_error_from_io(io_error(kind, error.what()));
}

Fd open_regular_for_reading(const std::string& path, bool no_follow) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is dropped again once
  // the descriptor is known to be a regular file.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0);
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ELOOP && no_follow) throw validation_error("Só é possível enviar arquivos comuns e pastas.");
    throw io_errno_error(error);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw io_errno_error(errno);
  if (!S_ISREG(info.st_mode)) throw validation_error("Só é possível enviar arquivos comuns e pastas.");
  const int current = ::fcntl(fd.get(), F_GETFL);
  if (current < 0 || ::fcntl(fd.get(), F_SETFL, current & ~O_NONBLOCK) != 0) throw io_errno_error(errno);
  return fd;
}

std::size_t read_full(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, buffer + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw io_errno_error(errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void write_full(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      throw io_errno_error(errno);
    }
    if (put == 0) throw app_error_from_io(io_error(IoErrorKind::Other, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

}  // namespace qv::transfer_detail
