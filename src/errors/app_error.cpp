#include "errors/app_error.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "errors/app_error_json.h"
#include "text/debug_quote.h"

namespace qv {
namespace {

// The UI reads the three keys every record has first, then the database
// details, which only some records carry.
struct AppErrorForm {
  static constexpr std::string_view name = "AppError";
  static constexpr auto fields = std::tuple{
      json::Field{"kind", &AppError::kind},
      json::Field{"message", &AppError::message},
      json::Field{"suggestion", &AppError::suggestion},
      json::Field{"databaseCode", &AppError::database_code, json::kSkipIfNone},
      json::Field{"sqlState", &AppError::sql_state, json::kSkipIfNone},
      json::Field{"statementPosition", &AppError::statement_position, json::kSkipIfNone},
  };
};

struct KindNames {
  std::string_view wire;
  std::string_view enumerator;
};

constexpr std::array<KindNames, kAppErrorKindCount> kKindNames{{
    {"host_not_found", "HostNotFound"},
    {"connection_refused", "ConnectionRefused"},
    {"timeout", "Timeout"},
    {"outcome_unknown", "OutcomeUnknown"},
    {"auth_failed", "AuthFailed"},
    {"invalid_private_key", "InvalidPrivateKey"},
    {"invalid_passphrase", "InvalidPassphrase"},
    {"fingerprint_changed", "FingerprintChanged"},
    {"fingerprint_rejected", "FingerprintRejected"},
    {"permission_denied", "PermissionDenied"},
    {"workspace_untrusted", "WorkspaceUntrusted"},
    {"remote_dir_not_found", "RemoteDirNotFound"},
    {"connection_interrupted", "ConnectionInterrupted"},
    {"validation", "Validation"},
    {"not_found", "NotFound"},
    {"credential_store", "CredentialStore"},
    {"file_too_large", "FileTooLarge"},
    {"binary_file", "BinaryFile"},
    {"would_empty_file", "WouldEmptyFile"},
    {"file_changed", "FileChanged"},
    {"canceled", "Canceled"},
    {"http_request", "HttpRequest"},
    {"http_connection_refused", "HttpConnectionRefused"},
    {"http_tls_error", "HttpTlsError"},
    {"internal", "Internal"},
}};

AppError fixed(AppErrorKind kind, std::string message, std::optional<std::string_view> suggestion) {
  AppError error(kind, std::move(message));
  if (suggestion) error.suggestion = std::string(*suggestion);
  return error;
}

std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + text::debug_quote(*value) + ")" : "None";
}

}  // namespace

std::string_view wire_name(AppErrorKind kind) { return kKindNames.at(static_cast<std::size_t>(kind)).wire; }

std::string_view enumerator_name(AppErrorKind kind) {
  return kKindNames.at(static_cast<std::size_t>(kind)).enumerator;
}

AppError new_app_error(AppErrorKind kind, std::string_view message) { return AppError(kind, std::string(message)); }

AppError app_error_with_suggestion(AppError error, std::string_view suggestion) {
  error.suggestion = std::string(suggestion);
  return error;
}

AppError validation_error(std::string_view message) { return new_app_error(AppErrorKind::Validation, message); }

Json to_json(const AppError& error) { return json::Record<AppError, AppErrorForm>::encode(error); }

void to_json_fields(Json& out, const AppError& error) { out = to_json(error); }

std::string debug_string(const AppError& error) {
  return fmt::format(
      "AppError {{ kind: {}, message: {}, suggestion: {}, database_code: {}, sql_state: {}, "
      "statement_position: {} }}",
      enumerator_name(error.kind), text::debug_quote(error.message), debug_optional(error.suggestion),
      debug_optional(error.database_code), debug_optional(error.sql_state),
      error.statement_position ? fmt::format("Some({})", *error.statement_position) : std::string("None"));
}

std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<const char*, 4> kUnits{"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  // printf rounds the exact binary value half to even, as the rule asks.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f %s", value, kUnits[unit]);
  return buffer;
}

AppError host_not_found_error(std::string_view host) {
  return fixed(AppErrorKind::HostNotFound, fmt::format("Não foi possível encontrar o host \"{}\".", host),
               "Verifique se o endereço está correto e se você tem acesso à rede.");
}

AppError connection_refused_error() {
  return fixed(AppErrorKind::ConnectionRefused, "A conexão foi recusada pelo servidor.",
               "Confirme a porta configurada e se o serviço SSH está ativo no servidor.");
}

AppError timeout_error() {
  return fixed(AppErrorKind::Timeout, "O servidor não respondeu a tempo.",
               "Verifique sua conexão de rede ou tente novamente em instantes.");
}

AppError auth_failed_error() {
  return fixed(AppErrorKind::AuthFailed, "Usuário ou senha inválidos.",
               "Confira as credenciais do perfil e tente novamente.");
}

AppError invalid_private_key_error() {
  return fixed(AppErrorKind::InvalidPrivateKey, "Não foi possível ler a chave privada.",
               "Verifique se o caminho da chave está correto e se o arquivo não está corrompido.");
}

AppError invalid_passphrase_error() {
  return fixed(AppErrorKind::InvalidPassphrase, "A senha da chave privada (passphrase) está incorreta.",
               "Confira a passphrase configurada para esta chave.");
}

AppError fingerprint_changed_error() {
  return fixed(AppErrorKind::FingerprintChanged,
               "A impressão digital do servidor mudou desde a última conexão confirmada.",
               "Isso pode indicar uma reinstalação legítima do servidor ou um ataque. Confirme com o "
               "administrador antes de aceitar.");
}

AppError fingerprint_rejected_error() {
  return fixed(AppErrorKind::FingerprintRejected, "A identidade do servidor não foi confirmada.",
               "A conexão foi cancelada porque a impressão digital do servidor não foi aceita.");
}

AppError permission_denied_error(std::string_view resource) {
  return fixed(AppErrorKind::PermissionDenied, fmt::format("Permissão negada ao acessar \"{}\".", resource),
               "Verifique se o usuário conectado tem permissão de acesso a este caminho.");
}

AppError workspace_untrusted_error() {
  return fixed(AppErrorKind::WorkspaceUntrusted, "Este workspace está aberto em modo restrito.",
               "Confie explicitamente neste workspace antes de executar terminal, Git, tarefas, testes, "
               "depuração ou automações.");
}

AppError connection_interrupted_error() {
  return fixed(AppErrorKind::ConnectionInterrupted, "A conexão foi interrompida.",
               "Verifique sua rede e conecte novamente.");
}

AppError not_found_error(std::string_view what) {
  return fixed(AppErrorKind::NotFound, fmt::format("\"{}\" não foi encontrado.", what), std::nullopt);
}

AppError file_too_large_error(std::uint64_t size, std::uint64_t limit) {
  return fixed(AppErrorKind::FileTooLarge,
               fmt::format("O arquivo tem {} e ultrapassa o limite de {} para edição.", format_byte_size(size),
                           format_byte_size(limit)),
               "Abra este arquivo por outra ferramenta ou edite-o diretamente pelo terminal.");
}

AppError binary_file_error() {
  return fixed(AppErrorKind::BinaryFile, "Este arquivo não é um arquivo de texto.",
               "Arquivos binários não podem ser abertos no editor.");
}

AppError would_empty_file_error(std::string_view path) {
  return fixed(AppErrorKind::WouldEmptyFile,
               fmt::format("Salvar agora apagaria todo o conteúdo atual de \"{}\".", path),
               "Confirme explicitamente se realmente deseja esvaziar este arquivo.");
}

AppError file_changed_error(std::string_view path) {
  return fixed(AppErrorKind::FileChanged,
               fmt::format("\"{}\" foi alterado fora do Quorvalent desde que você o abriu.", path),
               "Reabra o arquivo para comparar as versões. Seu conteúdo editado continua preservado na aba.");
}

AppError http_connection_refused_error() {
  return fixed(AppErrorKind::HttpConnectionRefused, "A conexão foi recusada pelo servidor.",
               "Confirme se a URL e a porta estão corretas e se o servidor está no ar.");
}

AppError tls_certificate_error(std::string reason) {
  return fixed(AppErrorKind::HttpTlsError,
               fmt::format("O certificado TLS do servidor não pôde ser validado: {}.", reason),
               "Verifique a URL e o certificado. Para um servidor interno conhecido, permita o certificado "
               "não confiável somente nesta request.");
}

}  // namespace qv
