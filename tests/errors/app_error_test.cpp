#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/app_error.h"
#include "json/write.h"

namespace qv {
namespace {

TEST(AppErrorJson, PlainRecordHasThreeKeysWithNullSuggestion) {
  const Json value = to_json(new_app_error(AppErrorKind::Validation, "Nome obrigatório."));
  EXPECT_EQ(json::write_compact(value), R"({"kind":"validation","message":"Nome obrigatório.","suggestion":null})");
}

// The rejection value and the record embedded elsewhere are one form: the
// three keys every record has come first and in this order, the database keys
// follow only when set, even when empty or zero.
TEST(AppErrorJson, CommonKeysFirstThenDatabaseFieldsWhenSet) {
  struct Case {
    std::optional<std::string> suggestion;
    std::optional<std::string> database_code;
    std::optional<std::string> sql_state;
    std::optional<std::uint64_t> statement_position;
    std::string_view expected;
  };
  const Case cases[] = {
      {std::nullopt, "", "42P01", 0,
       R"({"kind":"internal","message":"m","suggestion":null,"databaseCode":"","sqlState":"42P01","statementPosition":0})"},
      {"s", "23505", "23505", 17,
       R"({"kind":"internal","message":"m","suggestion":"s","databaseCode":"23505","sqlState":"23505","statementPosition":17})"},
      {std::nullopt, "1", std::nullopt, std::nullopt,
       R"({"kind":"internal","message":"m","suggestion":null,"databaseCode":"1"})"},
      {std::nullopt, std::nullopt, "23505", std::nullopt,
       R"({"kind":"internal","message":"m","suggestion":null,"sqlState":"23505"})"},
      {"s", std::nullopt, std::nullopt, 4, R"({"kind":"internal","message":"m","suggestion":"s","statementPosition":4})"},
  };
  for (const Case& c : cases) {
    AppError error = new_app_error(AppErrorKind::Internal, "m");
    error.suggestion = c.suggestion;
    error.database_code = c.database_code;
    error.sql_state = c.sql_state;
    error.statement_position = c.statement_position;
    EXPECT_EQ(json::write_compact(to_json(error)), c.expected);
    Json streamed;
    to_json_fields(streamed, error);
    EXPECT_EQ(json::write_compact(streamed), c.expected);
  }
}

TEST(AppErrorKinds, WireNamesAndValues) {
  const std::pair<AppErrorKind, std::string_view> kinds[] = {
      {AppErrorKind::HostNotFound, "host_not_found"},
      {AppErrorKind::ConnectionRefused, "connection_refused"},
      {AppErrorKind::Timeout, "timeout"},
      {AppErrorKind::OutcomeUnknown, "outcome_unknown"},
      {AppErrorKind::AuthFailed, "auth_failed"},
      {AppErrorKind::InvalidPrivateKey, "invalid_private_key"},
      {AppErrorKind::InvalidPassphrase, "invalid_passphrase"},
      {AppErrorKind::FingerprintChanged, "fingerprint_changed"},
      {AppErrorKind::FingerprintRejected, "fingerprint_rejected"},
      {AppErrorKind::PermissionDenied, "permission_denied"},
      {AppErrorKind::WorkspaceUntrusted, "workspace_untrusted"},
      {AppErrorKind::RemoteDirNotFound, "remote_dir_not_found"},
      {AppErrorKind::ConnectionInterrupted, "connection_interrupted"},
      {AppErrorKind::Validation, "validation"},
      {AppErrorKind::NotFound, "not_found"},
      {AppErrorKind::CredentialStore, "credential_store"},
      {AppErrorKind::FileTooLarge, "file_too_large"},
      {AppErrorKind::BinaryFile, "binary_file"},
      {AppErrorKind::WouldEmptyFile, "would_empty_file"},
      {AppErrorKind::FileChanged, "file_changed"},
      {AppErrorKind::Canceled, "canceled"},
      {AppErrorKind::HttpRequest, "http_request"},
      {AppErrorKind::HttpConnectionRefused, "http_connection_refused"},
      {AppErrorKind::HttpTlsError, "http_tls_error"},
      {AppErrorKind::Internal, "internal"},
  };
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kinds[i].first), i);
    EXPECT_EQ(wire_name(kinds[i].first), kinds[i].second);
  }
}

TEST(AppErrorConstructors, SuggestionReplacedOtherFieldsKept) {
  AppError error = app_error_with_suggestion(not_found_error("perfil"), "primeira");
  error.sql_state = "X";
  error = app_error_with_suggestion(std::move(error), "segunda");
  EXPECT_EQ(error.suggestion, "segunda");
  EXPECT_EQ(error.message, "\"perfil\" não foi encontrado.");
  EXPECT_EQ(error.sql_state, "X");
}

TEST(AppErrorConstructors, ArgumentsInsertedWithoutEscaping) {
  EXPECT_EQ(host_not_found_error("a\"b").message, "Não foi possível encontrar o host \"a\"b\".");
  EXPECT_EQ(file_changed_error("/x/y.txt").message, "\"/x/y.txt\" foi alterado fora do Quorvalent desde que você o abriu.");
  EXPECT_EQ(tls_certificate_error("unable to get local issuer certificate").message,
            "O certificado TLS do servidor não pôde ser validado: unable to get local issuer certificate.");
}

TEST(AppErrorConstructors, ByteSizes) {
  const std::pair<std::uint64_t, std::string_view> sizes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1280, "1.2 KB"},  // exactly 1.25: ties go to even
      {10485760, "10.0 MB"},
      {1048575, "1024.0 KB"},
      {1ULL << 50, "1024.0 TB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
  EXPECT_EQ(file_too_large_error(3 * 1024 * 1024, 2 * 1024 * 1024).message,
            "O arquivo tem 3.0 MB e ultrapassa o limite de 2.0 MB para edição.");
}

TEST(AppErrorText, TextFormIsMessageAndDiagnosticFormNamesEveryField) {
  AppError error = timeout_error();
  EXPECT_STREQ(error.what(), "O servidor não respondeu a tempo.");
  error.statement_position = 7;
  EXPECT_EQ(debug_string(error),
            "AppError { kind: Timeout, message: \"O servidor não respondeu a tempo.\", suggestion: "
            "Some(\"Verifique sua conexão de rede ou tente novamente em instantes.\"), database_code: None, "
            "sql_state: None, statement_position: Some(7) }");
}

}  // namespace
}  // namespace qv
