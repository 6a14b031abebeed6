#include "debug_adapter/wire.h"

#include <span>
#include <system_error>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/parse.h"
#include "json/write_sorted.h"
#include "process_supervisor/supervisor.h"

namespace qv {
namespace {

constexpr std::string_view kTooLarge = "A mensagem DAP excede o limite permitido.";

AppError frame_error(const rpc::FrameError& error) {
  switch (error.fault()) {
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
  // An unexpected end of file has no kind of its own: the generic internal
  // error.
  return internal_error(error);
}

}  // namespace

DapMessageReader::DapMessageReader(ByteReader& source)
    : source_(source), pull_(rpc::Framing::ContentLength, kMaxDapMessageBytes, kDapReadBufferBytes) {}

DapMessageReader::~DapMessageReader() = default;

Json parse_dap_body(std::string_view body) {
  try {
    return json::parse(body);
  } catch (const json::Error& error) {
    throw validation_error(std::string("Mensagem DAP inválida: ") + error.what());
  }
}

std::optional<Json> DapMessageReader::read() {
  std::optional<std::string> body;
  try {
    body = pull_.next([this](std::span<char> buffer) { return read_some(source_, buffer); });
  } catch (const rpc::FrameError& error) {
    throw frame_error(error);
  }
  if (!body) return std::nullopt;
  return parse_dap_body(*body);
}

std::string encode_dap_message(const Json& message) {
  std::string body;
  json::append_compact_sorted(body, message);
  if (body.size() > kMaxDapMessageBytes) throw validation_error(kTooLarge);
  std::string frame;
  frame.reserve(body.size() + 32);
  rpc::encode(rpc::Framing::ContentLength, frame, body, kMaxDapMessageBytes);
  return frame;
}

void write_dap_message(ByteWriter& sink, const Json& message) {
  const std::string frame = encode_dap_message(message);
  try {
    sink.write_all(frame);
  } catch (const AppError&) {
    throw;
  } catch (const std::system_error& error) {
    throw app_error_from_io(error.code());
  } catch (const std::exception& error) {
    throw internal_error(error);
  }
}

}  // namespace qv
