// The message channel of a language server: JSON-RPC 2.0 in Content-Length
// frames with members written in ascending order of their names, a message
// with the initialize request's id taken as its answer whatever else it
// carries, every other message with an "id" taken as a request of the
// server, and the texts of the ways the stream can fail.
#pragma once

#include <optional>

#include "errors/app_error.h"
#include "rpc/connection.h"

namespace qv {

inline constexpr std::size_t kMaxLspMessageBytes = 8 * 1024 * 1024;

rpc::ConnectionOptions lsp_connection_options();

// Why the server's stream ended, as the error that ends the server; none for
// an end of the stream between two messages and for a stop, which the
// caller words itself.
std::optional<AppError> lsp_channel_end_error(rpc::EndReason reason, std::optional<rpc::FrameFault> fault);
// A message the framing cannot carry.
AppError lsp_write_error(const rpc::FrameError& error);

}  // namespace qv
