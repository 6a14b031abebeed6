#include "errors/error_mapping.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "logging/log.h"

namespace qv {

IoErrorKind io_error_kind_from_errno(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    default:
      return IoErrorKind::Other;
  }
}

IoError io_error_from_errno(int error_number) {
  char buffer[256];
  const char* message = strerror_r(error_number, buffer, sizeof buffer);
  return IoError{io_error_kind_from_errno(error_number), fmt::format("{} (os error {})", message, error_number)};
}

IoError io_error_from_code(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return io_error_from_errno(code.value());
  }
  return IoError{IoErrorKind::Other, code.message()};
}

IoError io_error(IoErrorKind kind, std::string text) { return IoError{kind, std::move(text)}; }

AppError generic_internal_error() {
  AppError error(AppErrorKind::Internal, "Ocorreu um erro inesperado.");
  error.suggestion = "Tente novamente. Se o problema persistir, consulte o log local.";
  return error;
}

AppError internal_error(std::string_view detail) {
  log::error(log::kErrors, "erro interno", {{"detail", detail}});
  return generic_internal_error();
}

AppError internal_error(const std::exception& failure) { return internal_error(std::string_view(failure.what())); }

AppError app_error_from_io(const IoError& failure) {
  switch (failure.kind) {
    case IoErrorKind::NotFound:
      return not_found_error("arquivo");
    case IoErrorKind::PermissionDenied:
      return permission_denied_error("recurso local");
    case IoErrorKind::ConnectionRefused:
      return connection_refused_error();
    case IoErrorKind::TimedOut:
      return timeout_error();
    default:
      return internal_error(failure.text);
  }
}

AppError app_error_from_io(const std::error_code& code) { return app_error_from_io(io_error_from_code(code)); }

AppError app_error_from_io(const std::filesystem::filesystem_error& failure) {
  IoError io = io_error_from_code(failure.code());
  return app_error_from_io(io);
}

AppError map_connect_error(const IoError& failure) {
  switch (failure.kind) {
    case IoErrorKind::ConnectionRefused:
      return connection_refused_error();
    case IoErrorKind::TimedOut:
      return timeout_error();
    default:
      return app_error_from_io(failure);
  }
}

AppError app_error_from_ssh(const SshFailure& failure) {
  log::error(log::kErrors, "erro libssh", {{"error", failure.text}});
  switch (failure.kind) {
    case SshFailureKind::NotAuthenticated:
      return auth_failed_error();
    case SshFailureKind::Disconnected:
      return connection_interrupted_error();
    case SshFailureKind::ConnectionTimeout:
      return timeout_error();
    default:
      return internal_error(failure.text);
  }
}

AppError app_error_from_sftp(std::string_view failure_text) {
  log::error(log::kErrors, "erro sftp", {{"error", failure_text}});
  return internal_error(failure_text);
}

AppError app_error_from_credential_store(std::string_view failure_text) {
  log::error(log::kErrors, "erro no gerenciador de credenciais", {{"error", failure_text}});
  AppError error(AppErrorKind::CredentialStore,
                 fmt::format("Não foi possível {} no Gerenciador de Credenciais do Windows.", "acessar as credenciais"));
  error.suggestion = "Verifique as permissões do Windows para o Gerenciador de Credenciais.";
  return error;
}

void throw_io_errno(int error_number) { throw app_error_from_io(io_error_from_errno(error_number)); }

std::string_view disk_full_reason(int error_number) {
  switch (error_number) {
    case ENOSPC:
      return "não há espaço livre no disco";
    case EDQUOT:
      return "a cota de disco do usuário se esgotou";
    default:
      return {};
  }
}

AppError write_error_from_errno(int error_number, const std::filesystem::path& file) {
  const std::string_view reason = disk_full_reason(error_number);
  if (reason.empty()) return app_error_from_io(io_error_from_errno(error_number));
  log::error(log::kErrors, "disco cheio", {{"path", file}, {"error", io_error_from_errno(error_number).text}});
  return app_error_with_suggestion(
      new_app_error(AppErrorKind::Internal, fmt::format("Não foi possível gravar o arquivo \"{}\": {}.", file.string(), reason)),
      error_number == EDQUOT ? "Libere espaço na sua cota de disco e tente novamente."
                             : "Libere espaço no disco e tente novamente.");
}

void throw_write_errno(int error_number, const std::filesystem::path& file) {
  throw write_error_from_errno(error_number, file);
}

}  // namespace qv
