#include <gtest/gtest.h>

#include <cerrno>

#include "errors/error_mapping.h"
#include "logging/log.h"

namespace qv {
namespace {

struct IoCase {
  int error_number;
  AppErrorKind kind;
  std::string_view message;
  bool logged;
};

TEST(AppErrorFromIo, ClassesByErrno) {
  const IoCase cases[] = {
      {ENOENT, AppErrorKind::NotFound, "\"arquivo\" não foi encontrado.", false},
      {ENOTDIR, AppErrorKind::NotFound, "\"arquivo\" não foi encontrado.", false},
      {EACCES, AppErrorKind::PermissionDenied, "Permissão negada ao acessar \"recurso local\".", false},
      {EPERM, AppErrorKind::PermissionDenied, "Permissão negada ao acessar \"recurso local\".", false},
      {ECONNREFUSED, AppErrorKind::ConnectionRefused, "A conexão foi recusada pelo servidor.", false},
      {ETIMEDOUT, AppErrorKind::Timeout, "O servidor não respondeu a tempo.", false},
      {EEXIST, AppErrorKind::Internal, "Ocorreu um erro inesperado.", true},
      {ENOSPC, AppErrorKind::Internal, "Ocorreu um erro inesperado.", true},
      {EINVAL, AppErrorKind::Internal, "Ocorreu um erro inesperado.", true},
  };
  for (const IoCase& c : cases) {
    log::Capture capture;
    const AppError error = app_error_from_io(io_error_from_errno(c.error_number));
    EXPECT_EQ(error.kind, c.kind) << c.error_number;
    EXPECT_EQ(error.message, c.message);
    const auto records = capture.records();
    if (c.logged) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].message, "erro interno");
      EXPECT_EQ(records[0].target, "tervanel_osmeki_lib::errors");
      EXPECT_NE(records[0].field("detail")->find("os error"), std::string::npos);
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
  EXPECT_FALSE(app_error_from_io(io_error_from_errno(ENOENT)).suggestion.has_value());
  EXPECT_EQ(map_connect_error(io_error_from_errno(ECONNREFUSED)).kind, AppErrorKind::ConnectionRefused);
  EXPECT_EQ(map_connect_error(io_error_from_errno(ENOENT)).kind, AppErrorKind::NotFound);
}

TEST(InternalError, GenericRecordAndOneLogLine) {
  log::Capture capture;
  const AppError error = internal_error("");
  EXPECT_EQ(error, generic_internal_error());
  EXPECT_EQ(error.suggestion, "Tente novamente. Se o problema persistir, consulte o log local.");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text(), "erro interno detail=");
  EXPECT_EQ(records[0].level, log::Level::Error);
}

TEST(SourceMappers, KindsAndLogRecords) {
  struct Case {
    std::function<AppError()> map;
    AppErrorKind kind;
    std::vector<std::string_view> messages;
  };
  const Case cases[] = {
      {[] { return app_error_from_ssh({SshFailureKind::NotAuthenticated, "not authenticated"}); },
       AppErrorKind::AuthFailed, {"erro libssh"}},
      {[] { return app_error_from_ssh({SshFailureKind::Disconnected, "disconnected"}); },
       AppErrorKind::ConnectionInterrupted, {"erro libssh"}},
      {[] { return app_error_from_ssh({SshFailureKind::ConnectionTimeout, "timeout"}); }, AppErrorKind::Timeout,
       {"erro libssh"}},
      {[] { return app_error_from_ssh({SshFailureKind::Other, "keepalive timeout"}); }, AppErrorKind::Internal,
       {"erro libssh", "erro interno"}},
      {[] { return app_error_from_sftp("no such file"); }, AppErrorKind::Internal, {"erro sftp", "erro interno"}},
      {[] { return app_error_from_credential_store("dbus failure"); }, AppErrorKind::CredentialStore,
       {"erro no gerenciador de credenciais"}},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    const AppError error = c.map();
    EXPECT_EQ(error.kind, c.kind);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), c.messages.size());
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].message, c.messages[i]);
  }
  const AppError credential = app_error_from_credential_store("x");
  EXPECT_EQ(credential.message, "Não foi possível acessar as credenciais no Gerenciador de Credenciais do Windows.");
  EXPECT_EQ(credential.suggestion, "Verifique as permissões do Windows para o Gerenciador de Credenciais.");
}

}  // namespace
}  // namespace qv
