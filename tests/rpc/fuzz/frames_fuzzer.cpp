// Fuzz target for the decoders of every framing (NUL-terminated,
// Content-Length, lines) and the line cutter of process output: any bytes,
// fed in pieces whose sizes the input chooses, must decode without a crash;
// every message handed out keeps within the limit, and encoding the
// messages again gives a stream that decodes to the same messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/framing.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

constexpr std::size_t kMax = 512;

std::vector<std::string> drain(qv::rpc::Decoder& decoder, std::string_view bytes, std::size_t piece) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    const std::size_t take = piece < bytes.size() ? piece : bytes.size();
    decoder.feed(bytes.substr(0, take));
    bytes.remove_prefix(take);
    while (auto message = decoder.next()) out.push_back(std::move(*message));
  }
  if (auto last = decoder.finish()) out.push_back(std::move(*last));
  return out;
}

// The cutter refuses nothing: a piece is at most its size unless its line
// ended within the bytes fed with it, and no byte but line ends is lost.
void check_cutter(std::string_view bytes, std::size_t piece) {
  const auto cutter = qv::rpc::make_line_cutter(kMax);
  const std::vector<std::string> lines = drain(*cutter, bytes, piece);
  std::size_t total = 0;
  for (const auto& line : lines) {
    require(line.size() <= kMax + piece);
    require(line.find('\n') == std::string::npos);
    total += line.size();
  }
  require(total <= bytes.size());
  std::size_t feeds = 0;
  std::size_t returns = 0;
  for (const char c : bytes) {
    feeds += c == '\n';
    returns += c == '\r';
  }
  require(total + feeds >= bytes.size() - returns);
  require(cutter->buffered() == 0);
}

std::vector<std::string> decode_all(qv::rpc::Framing framing, std::string_view bytes, std::size_t piece) {
  std::vector<std::string> out;
  const auto decoder = qv::rpc::make_decoder(framing, kMax);
  try {
    while (!bytes.empty()) {
      const std::size_t take = piece < bytes.size() ? piece : bytes.size();
      decoder->feed(bytes.substr(0, take));
      bytes.remove_prefix(take);
      while (auto message = decoder->next()) out.push_back(std::move(*message));
    }
    if (auto last = decoder->finish()) out.push_back(std::move(*last));
  } catch (const qv::rpc::FrameError&) {
  }
  return out;
}

void check(qv::rpc::Framing framing, std::string_view bytes, std::size_t piece) {
  const std::vector<std::string> messages = decode_all(framing, bytes, piece);
  std::size_t total = 0;
  for (const auto& message : messages) {
    require(message.size() <= kMax);
    if (framing == qv::rpc::Framing::NulTerminated) require(message.find('\0') == std::string::npos);
    total += message.size();
  }
  require(total <= bytes.size());
  // The same bytes in one piece give the same messages.
  require(decode_all(framing, bytes, bytes.size() + 1) == messages);
  std::string again;
  for (const auto& message : messages) qv::rpc::encode(framing, again, message, kMax);
  require(decode_all(framing, again, piece) == messages);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  check(qv::rpc::Framing::NulTerminated, bytes, piece);
  check(qv::rpc::Framing::ContentLength, bytes, piece);
  check(qv::rpc::Framing::Lines, bytes, piece);
  check_cutter(bytes, piece);
  (void)qv::rpc::content_length_of(bytes);
  return 0;
}
