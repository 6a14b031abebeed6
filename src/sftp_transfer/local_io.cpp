#include "sftp_transfer/local_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "errors/error_mapping.h"
#include "runtime/fd_io.h"

namespace qv::transfer_detail {

AppError io_errno_error(int error_number) { return app_error_from_io(io_error_from_errno(error_number)); }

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
  if (const int error = set_nonblocking(fd.get(), false)) throw io_errno_error(error);
  return fd;
}

std::size_t read_local_piece(int fd, char* buffer, std::size_t size) {
  const ssize_t got = read_full(fd, buffer, size);
  if (got < 0) throw io_errno_error(errno);
  return static_cast<std::size_t>(got);
}

void write_local_bytes(int fd, std::string_view bytes) {
  if (const int error = write_all_fd(fd, bytes)) throw io_errno_error(error);
}

}  // namespace qv::transfer_detail
