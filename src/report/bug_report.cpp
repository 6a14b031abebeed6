#include "report/bug_report.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "json/parse.h"
#include "logging/log.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::size_t kMaxTitleChars = 120;
constexpr std::size_t kMinTitleChars = 5;
constexpr std::size_t kMinDescriptionChars = 20;
constexpr std::size_t kMaxDescriptionChars = 5000;
constexpr std::size_t kMaxStepsChars = 3000;
constexpr std::size_t kMaxOperationsSummaryBytes = 65'536;
constexpr std::size_t kMaxEmailBytes = 254;

constexpr std::string_view kNotInformed = "Não informado";
constexpr std::string_view kLogTarget = "report";

bool has_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && text::is_white_space(static_cast<char32_t>(c))) return true;
  }
  return false;
}

std::size_t chars(std::string_view text) { return text::scalar_count(text); }

bool blank(const std::optional<std::string>& text) { return !text || text::trim_white_space(*text).empty(); }

AppError unconfirmed_error() {
  return app_error_with_suggestion(
      new_app_error(AppErrorKind::ConnectionInterrupted, "O serviço de reports não confirmou o envio."),
      "Tente novamente em alguns minutos.");
}

AppError activation_error() {
  return app_error_with_suggestion(validation_error("O canal de reports ainda precisa ser ativado pelo responsável."),
                                   "Tente novamente depois que o e-mail de ativação for confirmado.");
}

}  // namespace

bool plausible_email(std::string_view address) {
  if (address.size() > kMaxEmailBytes || has_white_space(address)) return false;
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = address.substr(at + 1);
  return domain.find('.') != std::string_view::npos && !domain.starts_with('.') && !domain.ends_with('.');
}

void validate_bug_report(const BugReportInput& input) {
  const std::size_t title = chars(text::trim_white_space(input.title));
  if (title < kMinTitleChars || title > kMaxTitleChars) {
    throw validation_error("O título deve ter entre 5 e 120 caracteres.");
  }
  const std::size_t description = chars(text::trim_white_space(input.description));
  if (description < kMinDescriptionChars || description > kMaxDescriptionChars) {
    throw validation_error("A descrição deve ter entre 20 e 5.000 caracteres.");
  }
  if (chars(input.steps) > kMaxStepsChars) {
    throw validation_error("Os passos para reproduzir devem ter no máximo 3.000 caracteres.");
  }
  if (!blank(input.contact_email) && !plausible_email(text::trim_white_space(*input.contact_email))) {
    throw validation_error("Informe um e-mail válido para contato.");
  }
  if (text::trim_white_space(input.app_version).empty() || text::trim_white_space(input.language).empty()) {
    throw validation_error("Não foi possível identificar esta instalação do Quorvalent.");
  }
  if (input.attachments.size() > kMaxReportAttachments) {
    throw validation_error(fmt::format("Envie no máximo {} imagens.", kMaxReportAttachments));
  }
  if (input.operations_summary && input.operations_summary->size() > kMaxOperationsSummaryBytes) {
    throw validation_error("O resumo de operações excede o limite permitido.");
  }
}

std::string_view build_operating_system() { return "linux"; }

std::string_view build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string compose_report_message(const BugReportInput& input) {
  const std::string_view steps = text::trim_white_space(input.steps);
  std::string out;
  out.append("TÍTULO\n").append(text::trim_white_space(input.title)).append("\n\n");
  out.append("DESCRIÇÃO\n").append(text::trim_white_space(input.description)).append("\n\n");
  out.append("PASSOS PARA REPRODUZIR\n").append(steps.empty() ? kNotInformed : steps).append("\n\n");
  out.append("INFORMAÇÕES TÉCNICAS\n");
  out.append("Quorvalent: ").append(text::trim_white_space(input.app_version)).append("\n");
  out.append("Sistema: ").append(build_operating_system()).append(" / ").append(build_architecture()).append("\n");
  out.append("Idioma: ").append(text::trim_white_space(input.language));
  return out;
}

void interpret_report_reply(std::string_view body) {
  std::optional<Json> value;
  try {
    value = json::parse(body);
  } catch (const json::Error&) {
  }
  if (value) {
    if (value->is_object()) {
      const auto success = value->find("success");
      if (success != value->end()) {
        if (success->is_boolean() && success->get<bool>()) return;
        if (success->is_string() && text::ascii_lower(success->get_ref<const std::string&>()) == "true") return;
      }
    }
    std::string provider_message;
    if (value->is_object()) {
      const auto message = value->find("message");
      if (message != value->end() && message->is_string()) provider_message = message->get<std::string>();
    }
    log::warn(kLogTarget, "serviço de report não aceitou o envio", {{"provider_message", provider_message}});
    if (text::ascii_lower(provider_message).find("activation") != std::string::npos) throw activation_error();
    throw unconfirmed_error();
  }
  if (body.find("<h1>Thanks!</h1>") != std::string_view::npos &&
      body.find("The form was submitted successfully.") != std::string_view::npos) {
    return;
  }
  if (text::ascii_lower(body).find("activation") != std::string::npos) throw activation_error();
  log::warn(kLogTarget, "resposta inválida do serviço de reports");
  throw app_error_with_suggestion(
      new_app_error(AppErrorKind::ConnectionInterrupted, "O serviço de reports retornou uma resposta inválida."),
      "Tente novamente em alguns minutos.");
}

}  // namespace qv
