#include "lsp/messages.h"

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/parse.h"
#include "json/write_sorted.h"
#include "process_supervisor/supervisor.h"

namespace qv {
namespace {

AppError frame_error(const rpc::FrameError& error) {
  switch (error.fault()) {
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
  return internal_error(error);
}

}  // namespace

LspMessageReader::LspMessageReader(ByteReader& source)
    : source_(source), pull_(rpc::Framing::ContentLength, kMaxLspMessageBytes, kLspReadBufferBytes) {}

LspMessageReader::~LspMessageReader() = default;

Json parse_lsp_body(std::string_view body) {
  // A zero length is refused like an oversized one.
  if (body.empty()) throw validation_error("O corpo da mensagem LSP excede o limite permitido.");
  try {
    return json::parse(body);
  } catch (const std::exception&) {
    throw validation_error("O servidor enviou JSON-RPC inválido.");
  }
}

std::optional<Json> LspMessageReader::read() {
  std::optional<std::string> body;
  try {
    body = pull_.next([this](std::span<char> buffer) { return read_some(source_, buffer); });
  } catch (const rpc::FrameError& error) {
    throw frame_error(error);
  }
  if (!body) return std::nullopt;
  return parse_lsp_body(*body);
}

namespace {

// Writes the message's body into the frame.
void fill_lsp_frame(rpc::ContentLengthFrame& frame, const Json& message) {
  frame.clear();
  json::append_compact_sorted(frame.body(), message);
  if (frame.body_size() > kMaxLspMessageBytes) throw validation_error("A mensagem LSP excede o limite permitido.");
}

}  // namespace

std::string encode_lsp_message(const Json& message) {
  rpc::ContentLengthFrame frame;
  fill_lsp_frame(frame, message);
  return std::string(frame.finish(kMaxLspMessageBytes));
}

void write_lsp_message(ByteWriter& sink, const Json& message) {
  rpc::ContentLengthFrame frame;
  write_lsp_message(sink, message, frame);
}

void write_lsp_message(ByteWriter& sink, const Json& message, rpc::ContentLengthFrame& scratch) {
  fill_lsp_frame(scratch, message);
  const std::string_view bytes = scratch.finish(kMaxLspMessageBytes);
  try {
    sink.write_all(bytes);
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& error) {
    throw internal_error(error);
  }
}

}  // namespace qv
