// The one failure value of the back end: a kind the UI switches on, a complete
// Portuguese sentence, an optional suggestion and, for database failures, the
// server's own code, SQLSTATE and statement position.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_fwd.h"

namespace qv {

enum class AppErrorKind : std::uint8_t {
  HostNotFound = 0,
  ConnectionRefused = 1,
  Timeout = 2,
  OutcomeUnknown = 3,
  AuthFailed = 4,
  InvalidPrivateKey = 5,
  InvalidPassphrase = 6,
  FingerprintChanged = 7,
  FingerprintRejected = 8,
  PermissionDenied = 9,
  WorkspaceUntrusted = 10,
  RemoteDirNotFound = 11,
  ConnectionInterrupted = 12,
  Validation = 13,
  NotFound = 14,
  CredentialStore = 15,
  FileTooLarge = 16,
  BinaryFile = 17,
  WouldEmptyFile = 18,
  FileChanged = 19,
  Canceled = 20,
  HttpRequest = 21,
  HttpConnectionRefused = 22,
  HttpTlsError = 23,
  Internal = 24,
};

inline constexpr int kAppErrorKindCount = 25;

// The snake_case text written to JSON ("host_not_found").
std::string_view wire_name(AppErrorKind kind);
// The enumerator's own name ("HostNotFound"), used by the diagnostic form.
std::string_view enumerator_name(AppErrorKind kind);

// Thrown like any exception and carried like any value; what() is the message,
// which is also the record's text form.
class AppError : public std::exception {
 public:
  AppError(AppErrorKind kind, std::string message) : kind(kind), message(std::move(message)) {}

  const char* what() const noexcept override { return message.c_str(); }

  AppErrorKind kind;
  std::string message;
  std::optional<std::string> suggestion;
  std::optional<std::string> database_code;
  std::optional<std::string> sql_state;
  std::optional<std::uint64_t> statement_position;

  friend bool operator==(const AppError& a, const AppError& b) {
    return a.kind == b.kind && a.message == b.message && a.suggestion == b.suggestion &&
           a.database_code == b.database_code && a.sql_state == b.sql_state &&
           a.statement_position == b.statement_position;
  }
};

AppError new_app_error(AppErrorKind kind, std::string_view message);
AppError app_error_with_suggestion(AppError error, std::string_view suggestion);

// The rejection value, also embedded in other records: "kind", "message" and
// "suggestion" (null when absent) always, in that order, then "databaseCode",
// "sqlState" and "statementPosition" only when set.
Json to_json(const AppError& error);
void to_json_fields(Json& out, const AppError& error);
// AppError { kind: HostNotFound, message: "...", suggestion: None, ... }
std::string debug_string(const AppError& error);

// "0 B", "1.5 KB", "1024.0 TB": powers of 1024, one decimal, ties to even.
std::string format_byte_size(std::uint64_t bytes);

AppError host_not_found_error(std::string_view host);
AppError connection_refused_error();
AppError timeout_error();
AppError auth_failed_error();
AppError invalid_private_key_error();
AppError invalid_passphrase_error();
AppError fingerprint_changed_error();
AppError fingerprint_rejected_error();
AppError permission_denied_error(std::string_view resource);
AppError workspace_untrusted_error();
AppError connection_interrupted_error();
AppError not_found_error(std::string_view what);
AppError file_too_large_error(std::uint64_t size, std::uint64_t limit);
AppError binary_file_error();
AppError would_empty_file_error(std::string_view path);
AppError file_changed_error(std::string_view path);
AppError http_connection_refused_error();
AppError tls_certificate_error(std::string reason);

// Shorthand used all over the code base: kind validation, no suggestion.
AppError validation_error(std::string_view message);

}  // namespace qv
