#include "debug_adapter/channel.h"

#include "errors/error_mapping.h"

namespace qv {
namespace {

constexpr std::string_view kTooLarge = "A mensagem DAP excede o limite permitido.";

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
  switch (reason) {
    case rpc::EndReason::PeerClosed:
    case rpc::EndReason::Stopped:
      return std::nullopt;
    case rpc::EndReason::InvalidMessage:
      return validation_error("Mensagem DAP inválida: " + detail.value_or(""));
    case rpc::EndReason::ReadFailed:
      return internal_error("falha ao ler a saída do adapter de debug");
    case rpc::EndReason::BadFrame:
      break;
  }
  switch (fault.value_or(rpc::FrameFault::EndInsideBody)) {
    case rpc::FrameFault::HeaderTooLong:
      return validation_error("Header DAP excede o limite.");
    case rpc::FrameFault::HeaderNotUtf8:
      return validation_error("Header DAP não é UTF-8 válido.");
    case rpc::FrameFault::MissingLength:
      return validation_error("A mensagem DAP não possui Content-Length.");
    case rpc::FrameFault::TooLarge:
      return validation_error(kTooLarge);
    case rpc::FrameFault::EndInsideHeader:
      return validation_error("Header DAP truncado.");
    case rpc::FrameFault::EndInsideBody:
    case rpc::FrameFault::Unframeable:
      break;
  }
  // An unexpected end of the stream has no kind of its own: the generic
  // internal error.
  return internal_error("o fluxo do adapter de debug terminou dentro de uma mensagem");
}

AppError dap_write_error(const rpc::FrameError& error) {
  if (error.fault() == rpc::FrameFault::TooLarge) return validation_error(kTooLarge);
  return internal_error(error);
}

}  // namespace qv
