// Fixed mappings from the failures of the operating system, the SSH and SFTP
// clients and the credential store to AppError, and the catch-all internal
// error that logs the failure's own text and shows the user a generic one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "errors/app_error.h"

namespace qv {

// The operating-system failure classes that the mappers tell apart.
enum class IoErrorKind { NotFound, PermissionDenied, ConnectionRefused, TimedOut, AlreadyExists, Other };

// An input/output failure: its class and the system's own text, as in
// "No such file or directory (os error 2)".
struct IoError {
  IoErrorKind kind;
  std::string text;
};

IoErrorKind io_error_kind_from_errno(int error_number);
IoError io_error_from_errno(int error_number);
// Throws the AppError of a failed system call's errno.
[[noreturn]] void throw_io_errno(int error_number);
// A failed write of `file`: a full disk (ENOSPC) or a used-up quota (EDQUOT)
// is told as such, naming the file; any other failure as throw_io_errno
// tells it.
AppError write_error_from_errno(int error_number, const std::filesystem::path& file);
[[noreturn]] void throw_write_errno(int error_number, const std::filesystem::path& file);
// The reason of a full disk or quota, as the end of a sentence ("não há
// espaço livre no disco"); empty for any other failure.
std::string_view disk_full_reason(int error_number);
IoError io_error_from_code(const std::error_code& code);
// A failure the program raises itself, with a kind and its own text.
IoError io_error(IoErrorKind kind, std::string text);

// Logs "erro interno" with the field detail and returns the generic record.
AppError internal_error(std::string_view detail);
AppError internal_error(const std::exception& failure);

AppError app_error_from_io(const IoError& failure);
AppError app_error_from_io(const std::error_code& code);
AppError app_error_from_io(const std::filesystem::filesystem_error& failure);
// Mapper for the failure of opening the TCP connection to an SSH server.
AppError map_connect_error(const IoError& failure);

enum class SshFailureKind { NotAuthenticated, Disconnected, ConnectionTimeout, Other };
struct SshFailure {
  SshFailureKind kind;
  std::string text;
};
AppError app_error_from_ssh(const SshFailure& failure);

// Every SFTP client failure handed here reaches the user as the internal error.
AppError app_error_from_sftp(std::string_view failure_text);

AppError app_error_from_credential_store(std::string_view failure_text);

// The generic internal error, without logging (for tests and comparisons).
AppError generic_internal_error();

}  // namespace qv
