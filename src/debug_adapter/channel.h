// The message channel of a debug adapter: Debug Adapter Protocol messages in
// Content-Length frames, read through an 8,192-byte buffer and written as
// compact JSON whose object members are sorted by name, read by the strict
// reader, and the texts of the ways the adapter's stream can fail.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.h"
#include "rpc/connection.h"

namespace qv {

inline constexpr std::size_t kDapReadBufferBytes = 8192;
inline constexpr std::size_t kMaxDapMessageBytes = 8 * 1024 * 1024;
// The text of a refusal that carries no message of its own.
inline constexpr std::string_view kDapNoDetail = "resposta DAP sem detalhe";

rpc::ConnectionOptions dap_connection_options();

// Why the adapter's stream ended, as the error that ends the session: "Header
// DAP truncado.", "Header DAP excede o limite.", "Header DAP não é UTF-8
// válido.", "A mensagem DAP não possui Content-Length.", "A mensagem DAP
// excede o limite permitido.", "Mensagem DAP inválida: ..." (`detail` is the
// parser's error) and the internal error for a stream that ends inside a
// body or a failed read. None for an end between two messages and for a
// stop, which the caller words itself.
std::optional<AppError> dap_channel_end_error(rpc::EndReason reason, std::optional<rpc::FrameFault> fault,
                                              const std::optional<std::string>& detail);
// A message the framing cannot carry: validation "A mensagem DAP excede o
// limite permitido." for one over 8 MiB.
AppError dap_write_error(const rpc::FrameError& error);

}  // namespace qv
