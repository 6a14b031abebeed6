#include "lsp/channel.h"

#include "errors/error_mapping.h"

namespace qv {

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
  switch (reason) {
    case rpc::EndReason::PeerClosed:
    case rpc::EndReason::Stopped:
      return std::nullopt;
    case rpc::EndReason::InvalidMessage:
      return validation_error("O servidor enviou JSON-RPC inválido.");
    case rpc::EndReason::ReadFailed:
      return internal_error("falha ao ler a saída do servidor de linguagem");
    case rpc::EndReason::BadFrame:
      break;
  }
  switch (fault.value_or(rpc::FrameFault::EndInsideBody)) {
    case rpc::FrameFault::HeaderTooLong:
      return validation_error("O cabeçalho LSP é inválido ou excessivo.");
    case rpc::FrameFault::HeaderNotUtf8:
      return validation_error("O cabeçalho LSP não é UTF-8 válido.");
    case rpc::FrameFault::MissingLength:
      return validation_error("A mensagem LSP não possui Content-Length.");
    case rpc::FrameFault::TooLarge:
      return validation_error("O corpo da mensagem LSP excede o limite permitido.");
    case rpc::FrameFault::EndInsideHeader:
    case rpc::FrameFault::EndInsideBody:
    case rpc::FrameFault::Unframeable:
      break;
  }
  return internal_error("o fluxo do servidor de linguagem terminou dentro de uma mensagem");
}

AppError lsp_write_error(const rpc::FrameError& error) {
  if (error.fault() == rpc::FrameFault::TooLarge) return validation_error("A mensagem LSP excede o limite permitido.");
  return internal_error(error);
}

}  // namespace qv
