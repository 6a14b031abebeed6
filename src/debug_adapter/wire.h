// Debug Adapter Protocol messages on an adapter's standard streams, in the
// one Content-Length framing of rpc/framing.h: the reader takes one message at
// a time through an 8,192-byte buffer (bytes past a message stay for the
// next read), the writer sends compact JSON whose object members are sorted
// by name.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "json/json_fwd.h"
#include "rpc/framing.h"

namespace qv {

class ByteReader;
class ByteWriter;

inline constexpr std::size_t kDapReadBufferBytes = 8192;
inline constexpr std::size_t kMaxDapMessageBytes = 8 * 1024 * 1024;

class DapMessageReader {
 public:
  explicit DapMessageReader(ByteReader& source);
  ~DapMessageReader();

  // The next message; none when the adapter closed its output between two
  // messages. Throws AppError: "Header DAP truncado.", "Header DAP excede o
  // limite.", "Header DAP não é UTF-8 válido.", "A mensagem DAP não possui
  // Content-Length.", "A mensagem DAP excede o limite permitido.", "Mensagem
  // DAP inválida: ..." and the internal error for a stream that ends inside a
  // body or a failed read. Not to be read on after an error.
  std::optional<Json> read();

 private:
  ByteReader& source_;
  rpc::PullDecoder pull_;
};

// The message body, or the validation error naming the JSON fault.
Json parse_dap_body(std::string_view body);
// The framed bytes. Throws validation "A mensagem DAP excede o limite
// permitido." for a body over 8 MiB.
std::string encode_dap_message(const Json& message);
// Writes the frame. Throws AppError (the limit; an I/O failure mapped by its
// kind).
void write_dap_message(ByteWriter& sink, const Json& message);

}  // namespace qv
