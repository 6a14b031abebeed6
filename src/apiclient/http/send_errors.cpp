#include "apiclient/http/send_errors.h"

#include <string>

#include "logging/log.h"

namespace qv {

AppError map_api_send_error(const http::TransferFailure& failure, std::string_view host, const SecretMasker& masker) {
  using http::ConnectFailure;
  if (failure.category == http::FailureCategory::Canceled) return api_canceled_error();
  if (failure.category == http::FailureCategory::Timeout) return timeout_error();
  switch (failure.connect) {
    case ConnectFailure::NameResolution:
      return host_not_found_error(host.empty() ? std::string("desconhecido") : masker.mask(host));
    case ConnectFailure::Certificate:
      return tls_certificate_error(masker.mask(failure.detail));
    case ConnectFailure::Other:
      return http_connection_refused_error();
    case ConnectFailure::None:
      break;
  }
  const std::string text = masker.mask(failure.detail);
  log::warn("apiclient", "falha ao enviar requisição do cliente de API", {{"error", text}});
  return app_error_with_suggestion(
      new_app_error(AppErrorKind::HttpRequest, "Falha ao enviar a requisição: " + text),
      "Verifique a URL, sua conexão de rede e se o servidor está acessível.");
}

AppError api_canceled_error() { return new_app_error(AppErrorKind::Canceled, "Transferência cancelada."); }

}  // namespace qv
