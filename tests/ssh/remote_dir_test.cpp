#include <gtest/gtest.h>

#include "errors/app_error.h"
#include "logging/log.h"
#include "ssh/remote_dir.h"
#include "ssh/sftp_client.h"

namespace qv {
namespace {

TEST(RemoteDir, CanonicalPathChecks) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"/srv/app/", "/srv/app"}, {"/", "/"}, {"///", "/"}, {"/srv//", "/srv"}, {"/srv\\", "/srv\\"}};
  for (const auto& [given, expected] : accepted) EXPECT_EQ(check_canonical_remote_path(given), expected) << given;
  for (const std::string& refused : {std::string(""), std::string("srv/app"), std::string("/srv\0x", 6)}) {
    try {
      check_canonical_remote_path(refused);
      FAIL() << refused;
    } catch (const AppError& error) {
      EXPECT_EQ(error, validation_error("O servidor SSH retornou um caminho canônico inválido."));
    }
  }
}

TEST(RemoteDir, SftpFailuresBecomeTheUsersErrors) {
  log::Capture capture;
  const AppError missing =
      remote_dir_error_from_sftp(SftpError(SftpError::Kind::Status, "status 2", kSftpNoSuchFile), "/srv/app");
  EXPECT_EQ(missing.kind, AppErrorKind::RemoteDirNotFound);
  EXPECT_EQ(missing.message, "O diretório inicial \"/srv/app\" não existe ou não pôde ser acessado.");
  EXPECT_EQ(missing.suggestion, "A sessão continuará no diretório padrão do usuário. Revise o caminho no perfil.");

  const AppError denied =
      remote_dir_error_from_sftp(SftpError(SftpError::Kind::Status, "status 3", kSftpPermissionDenied), "/root");
  EXPECT_EQ(denied, permission_denied_error("/root"));

  for (const SftpError& other : {SftpError(SftpError::Kind::Status, "status 4", kSftpFailure),
                                 SftpError(SftpError::Kind::Timeout, "prazo"),
                                 SftpError(SftpError::Kind::ConnectionLost, "fechado")}) {
    EXPECT_EQ(remote_dir_error_from_sftp(other, "/srv").kind, AppErrorKind::Internal);
  }
  EXPECT_EQ(capture.with_message("erro ao resolver workspace SSH").size(), 5u);
}

}  // namespace
}  // namespace qv
