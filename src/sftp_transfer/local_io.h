// Local path and file helpers shared by uploads and downloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.h"
#include "runtime/unique_fd.h"

namespace qv::transfer_detail {

// The io mapper of a failed system call.
AppError io_errno_error(int error_number);

using Fd = UniqueFd;

// Opens a regular file for reading; a FIFO, device or socket is refused
// without blocking on it. With `no_follow` a symbolic link is refused too.
// Throws AppError.
Fd open_regular_for_reading(const std::string& path, bool no_follow);
// Reads up to `size` bytes, fewer only at the end of the file. Throws AppError.
std::size_t read_local_piece(int fd, char* buffer, std::size_t size);
// Writes every byte. Throws AppError.
void write_local_bytes(int fd, std::string_view bytes);

}  // namespace qv::transfer_detail
