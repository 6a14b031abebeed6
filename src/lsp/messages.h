// JSON-RPC messages of a language server in Content-Length frames, on top of
// the one Content-Length codec (rpc/framing.h): reading a server's standard
// output through an 8,192-byte buffer, and writing compact messages whose
// object members are in ascending byte order of their names.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "json/json.h"
#include "rpc/framing.h"

namespace qv {

class ByteReader;
class ByteWriter;

inline constexpr std::size_t kLspReadBufferBytes = 8192;
inline constexpr std::size_t kMaxLspMessageBytes = 8 * 1024 * 1024;

class LspMessageReader {
 public:
  explicit LspMessageReader(ByteReader& source);
  ~LspMessageReader();

  // The next message; none when the stream ended cleanly before a frame.
  // Throws AppError: the framing's validation texts, "O servidor enviou
  // JSON-RPC inválido." for a body that is not one JSON value, the internal
  // error for a stream that ends inside a frame or a failed read. The stream
  // cannot be read on after an error.
  std::optional<Json> read();

 private:
  ByteReader& source_;
  rpc::PullDecoder pull_;
};

// The framed bytes of one message. Throws validation "A mensagem LSP excede
// o limite permitido." for a body over 8 MiB.
std::string encode_lsp_message(const Json& message);
// Writes the frame to the sink. Throws AppError (the limit above, or the
// internal error for a failed write).
void write_lsp_message(ByteWriter& sink, const Json& message);
// The same, building the frame in `scratch`, whose buffer a writer keeps
// from one message to the next.
void write_lsp_message(ByteWriter& sink, const Json& message, rpc::ContentLengthFrame& scratch);

// The message of one decoded body, or the validation error for a body that
// is empty or not one JSON value.
Json parse_lsp_body(std::string_view body);

}  // namespace qv
