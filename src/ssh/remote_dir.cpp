#include "ssh/remote_dir.h"

#include <fmt/format.h>

#include "errors/error_mapping.h"
#include "logging/log.h"
#include "ssh/sftp_client.h"

namespace qv {

std::string check_canonical_remote_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    throw validation_error("O servidor SSH retornou um caminho canônico inválido.");
  }
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

AppError remote_dir_error_from_sftp(const SftpError& failure, std::string_view requested_path) {
  log::error(log::kWorkspaceTrust, "erro ao resolver workspace SSH",
             {{"path", requested_path}, {"error", failure.what()}});
  if (failure.kind == SftpError::Kind::Status) {
    if (failure.status == kSftpNoSuchFile) {
      return app_error_with_suggestion(
          new_app_error(AppErrorKind::RemoteDirNotFound,
                        fmt::format("O diretório inicial \"{}\" não existe ou não pôde ser acessado.", requested_path)),
          "A sessão continuará no diretório padrão do usuário. Revise o caminho no perfil.");
    }
    if (failure.status == kSftpPermissionDenied) return permission_denied_error(requested_path);
  }
  return internal_error(failure.what());
}

}  // namespace qv
