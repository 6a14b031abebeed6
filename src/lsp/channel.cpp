#include "lsp/channel.h"

#include "rpc/end_errors.h"

namespace qv {
namespace {

constexpr rpc::EndErrorTexts kLspEndTexts{
    .invalid_message = "O servidor enviou JSON-RPC inválido.",
    .header_too_long = "O cabeçalho LSP é inválido ou excessivo.",
    .header_not_utf8 = "O cabeçalho LSP não é UTF-8 válido.",
    .missing_length = "A mensagem LSP não possui Content-Length.",
    .too_large = "O corpo da mensagem LSP excede o limite permitido.",
    .read_failed = "falha ao ler a saída do servidor de linguagem",
    .end_inside_message = "o fluxo do servidor de linguagem terminou dentro de uma mensagem",
    .write_too_large = "A mensagem LSP excede o limite permitido.",
};

}  // namespace

rpc::ConnectionOptions lsp_connection_options() {
  rpc::ConnectionOptions options;
  options.name = "lsp";
  options.framing = rpc::Framing::ContentLength;
  options.max_message_bytes = kMaxLspMessageBytes;
  options.log_target = "tervanel_osmeki_lib::lsp";
  options.jsonrpc_version = "2.0";
  options.sorted_members = true;
  options.answers_by_id_first = true;
  options.strict_json = true;
  options.end_on_invalid_message = true;
  options.refuse_empty_messages = true;
  // Any "error" member refuses, null included; one without a string message
  // is refused for that reason.
  options.any_error_member_fails = true;
  options.remote_error_text = "resposta de inicialização inválida";
  return options;
}

std::optional<AppError> lsp_channel_end_error(rpc::EndReason reason, std::optional<rpc::FrameFault> fault) {
  return rpc::end_error(kLspEndTexts, reason, fault);
}

AppError lsp_write_error(const rpc::FrameError& error) { return rpc::write_error(kLspEndTexts, error); }

}  // namespace qv
