#include "debug_adapter/channel.h"

#include "rpc/end_errors.h"

namespace qv {
namespace {

constexpr std::string_view kTooLarge = "A mensagem DAP excede o limite permitido.";

// An unexpected end of the stream has no kind of its own: the generic
// internal error.
constexpr rpc::EndErrorTexts kDapEndTexts{
    .invalid_message = "Mensagem DAP inválida: ",
    .invalid_message_detail = true,
    .header_too_long = "Header DAP excede o limite.",
    .header_not_utf8 = "Header DAP não é UTF-8 válido.",
    .missing_length = "A mensagem DAP não possui Content-Length.",
    .too_large = kTooLarge,
    .end_inside_header = "Header DAP truncado.",
    .read_failed = "falha ao ler a saída do adapter de debug",
    .end_inside_message = "o fluxo do adapter de debug terminou dentro de uma mensagem",
    .write_too_large = kTooLarge,
};

}  // namespace

rpc::ConnectionOptions dap_connection_options() {
  rpc::ConnectionOptions options;
  options.name = "dap";
  options.framing = rpc::Framing::ContentLength;
  options.shape = rpc::MessageShape::Dap;
  options.max_message_bytes = kMaxDapMessageBytes;
  options.read_chunk_bytes = kDapReadBufferBytes;
  options.log_target = "tervanel_osmeki_lib::debug_adapter";
  options.sorted_members = true;
  options.strict_json = true;
  options.end_on_invalid_message = true;
  // The adapter's requests read before its output ended are still refused
  // in order.
  options.answer_after_end = true;
  options.remote_error_text = std::string(kDapNoDetail);
  return options;
}

std::optional<AppError> dap_channel_end_error(rpc::EndReason reason, std::optional<rpc::FrameFault> fault,
                                              const std::optional<std::string>& detail) {
  return rpc::end_error(kDapEndTexts, reason, fault, detail);
}

AppError dap_write_error(const rpc::FrameError& error) { return rpc::write_error(kDapEndTexts, error); }

}  // namespace qv
