#include "sftp/errors.h"

#include <fmt/format.h>

#include "errors/error_mapping.h"
#include "logging/log.h"

namespace qv {
namespace {

std::string error_text(const SftpError& error) {
  if (error.kind == SftpError::Kind::Status) {
    return fmt::format("{} (status {})", error.what(), error.status);
  }
  return error.what();
}

}  // namespace

AppError not_a_file_error() { return validation_error("Isso é uma pasta, não um arquivo."); }

AppError map_sftp_error(const SftpError& error, std::string_view path) {
  log::error(log::kSftp, "erro sftp em operação de arquivo", {{"error", error_text(error)}, {"path", path}});
  if (error.kind == SftpError::Kind::NotRegularFile) return not_a_file_error();
  if (error.kind == SftpError::Kind::Status) {
    if (error.status == kSftpNoSuchFile) return not_found_error(path);
    if (error.status == kSftpPermissionDenied) return permission_denied_error(path);
  }
  if (error.kind == SftpError::Kind::Timeout) return sftp_held_error(path);
  return internal_error(error_text(error));
}

AppError sftp_held_error(std::string_view path) {
  return new_app_error(AppErrorKind::Timeout,
                       fmt::format("O servidor SFTP não respondeu a tempo sobre \"{}\".", path));
}

AppError map_sftp_list_error(const SftpError& error, std::string_view path) {
  log::error(log::kSftp, "erro sftp ao listar diretório", {{"error", error_text(error)}, {"path", path}});
  if (error.kind == SftpError::Kind::Status) {
    if (error.status == kSftpNoSuchFile) {
      AppError failure = new_app_error(
          AppErrorKind::RemoteDirNotFound,
          fmt::format("O diretório inicial \"{}\" não existe ou não pôde ser acessado.", path));
      return app_error_with_suggestion(
          std::move(failure), "A sessão continuará no diretório padrão do usuário. Revise o caminho no perfil.");
    }
    if (error.status == kSftpPermissionDenied) return permission_denied_error(path);
  }
  if (error.kind == SftpError::Kind::Timeout) return sftp_held_error(path);
  return internal_error(error_text(error));
}

AppError sftp_io_error(const SftpError& error) {
  const IoErrorKind kind = error.kind == SftpError::Kind::Timeout ? IoErrorKind::TimedOut : IoErrorKind::Other;
  return app_error_from_io(io_error(kind, error.what()));
}

}  // namespace qv
