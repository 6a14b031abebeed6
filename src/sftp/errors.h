// Turning a failed SFTP request into the error the user sees.
#pragma once

#include <string_view>

#include "errors/app_error.h"
#include "ssh/sftp_client.h"

namespace qv {

// What a read answers for a folder, FIFO, device or socket.
AppError not_a_file_error();
// not_found / permission_denied for the path, a folder or special file
// refused before its opening as not_a_file_error(), else the generic internal error.
AppError map_sftp_error(const SftpError& error, std::string_view path);
// A request on `path` that the server did not answer within its limit.
AppError sftp_held_error(std::string_view path);
// The same for a folder walk: a missing folder is remote_dir_not_found, a
// request the server did not answer in time sftp_held_error.
AppError map_sftp_list_error(const SftpError& error, std::string_view path);
// A failure on an open file: a timeout stays a timeout, everything else is an
// internal failure.
AppError sftp_io_error(const SftpError& error);

}  // namespace qv
