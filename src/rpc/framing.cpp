#include "rpc/framing.h"

#include <algorithm>
#include <charconv>

#include "text/ascii.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv::rpc {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
// Bytes handed out are dropped from the front of the buffer only once they
// are this many and at least half of it, so a stream of small messages does
// not move the rest of the buffer for each one.
constexpr std::size_t kCompactAfter = 64 * 1024;

FrameError fault(FrameFault kind) {
  switch (kind) {
    case FrameFault::HeaderTooLong:
      return FrameError(kind, "cabeçalho da mensagem inválido ou excessivo");
    case FrameFault::HeaderNotUtf8:
      return FrameError(kind, "cabeçalho da mensagem não é UTF-8 válido");
    case FrameFault::MissingLength:
      return FrameError(kind, "mensagem sem Content-Length");
    case FrameFault::TooLarge:
      return FrameError(kind, "mensagem excede o limite permitido");
    case FrameFault::EndInsideHeader:
      return FrameError(kind, "fluxo encerrado no meio de um cabeçalho");
    case FrameFault::EndInsideBody:
      return FrameError(kind, "fluxo encerrado no meio de uma mensagem");
    case FrameFault::Unframeable:
      break;
  }
  return FrameError(FrameFault::Unframeable, "mensagem contém o separador do enquadramento");
}

class NulDecoder final : public Decoder {
 public:
  explicit NulDecoder(std::size_t max) : max_(max) {}

  std::optional<std::string> next() override {
    const std::string_view bytes = pending();
    const std::size_t end = bytes.find('\0', scanned_);
    if (end == std::string_view::npos) {
      scanned_ = bytes.size();
      if (bytes.size() > max_) throw fault(FrameFault::TooLarge);
      return std::nullopt;
    }
    if (end > max_) throw fault(FrameFault::TooLarge);
    scanned_ = 0;
    return take(end, 1);
  }

  std::optional<std::string> finish() override {
    if (buffered() != 0) throw fault(FrameFault::EndInsideBody);
    return std::nullopt;
  }

 private:
  const std::size_t max_;
  std::size_t scanned_ = 0;
};

class LineDecoder final : public Decoder {
 public:
  explicit LineDecoder(std::size_t max) : max_(max) {}

  std::optional<std::string> next() override {
    const std::string_view bytes = pending();
    const std::size_t end = bytes.find('\n', scanned_);
    if (end == std::string_view::npos) {
      scanned_ = bytes.size();
      // One byte of room for the carriage return the line feed may follow.
      if (bytes.size() > max_ + 1) throw fault(FrameFault::TooLarge);
      return std::nullopt;
    }
    const std::size_t size = end > 0 && bytes[end - 1] == '\r' ? end - 1 : end;
    if (size > max_) throw fault(FrameFault::TooLarge);
    scanned_ = 0;
    return take(size, end + 1 - size);
  }

  std::optional<std::string> finish() override {
    const std::size_t size = buffered();
    if (size == 0) return std::nullopt;
    if (size > max_) throw fault(FrameFault::TooLarge);
    scanned_ = 0;
    return take(size, 0);
  }

 private:
  const std::size_t max_;
  std::size_t scanned_ = 0;
};

class LineCutter final : public Decoder {
 public:
  explicit LineCutter(std::size_t piece) : piece_(piece == 0 ? 1 : piece) {}

  std::optional<std::string> next() override {
    const std::string_view bytes = pending();
    const std::size_t end = bytes.find('\n', scanned_);
    if (end == std::string_view::npos) {
      if (bytes.size() >= piece_) {
        // The rest was scanned already and holds no line feed either.
        scanned_ = bytes.size() - piece_;
        return take(piece_, 0);
      }
      scanned_ = bytes.size();
      return std::nullopt;
    }
    const std::size_t size = end > 0 && bytes[end - 1] == '\r' ? end - 1 : end;
    scanned_ = 0;
    return take(size, end + 1 - size);
  }

  std::optional<std::string> finish() override {
    const std::size_t size = buffered();
    if (size == 0) return std::nullopt;
    scanned_ = 0;
    return take(size, 0);
  }

 private:
  const std::size_t piece_;
  std::size_t scanned_ = 0;
};

class ContentLengthDecoder final : public Decoder {
 public:
  explicit ContentLengthDecoder(std::size_t max) : max_(max) {}

  std::optional<std::string> next() override {
    if (!length_) {
      const std::string_view bytes = pending();
      const std::string_view window = bytes.substr(0, kMaxHeaderBytes);
      // The terminator may straddle the bytes already scanned.
      const std::size_t from = scanned_ >= kHeaderEnd.size() ? scanned_ - (kHeaderEnd.size() - 1) : 0;
      const std::size_t end = window.find(kHeaderEnd, from);
      if (end == std::string_view::npos) {
        if (window.size() >= kMaxHeaderBytes) throw fault(FrameFault::HeaderTooLong);
        scanned_ = window.size();
        return std::nullopt;
      }
      const std::string_view header = window.substr(0, end + kHeaderEnd.size());
      if (!text::is_valid_utf8(header)) throw fault(FrameFault::HeaderNotUtf8);
      const std::optional<std::uint64_t> length = content_length_of(header);
      if (!length) throw fault(FrameFault::MissingLength);
      if (*length > max_) throw fault(FrameFault::TooLarge);
      take(0, header.size());
      length_ = static_cast<std::size_t>(*length);
      scanned_ = 0;
    }
    if (buffered() < *length_) return std::nullopt;
    const std::size_t size = *length_;
    length_.reset();
    return take(size, 0);
  }

  std::optional<std::string> finish() override {
    if (length_) throw fault(FrameFault::EndInsideBody);
    if (buffered() != 0) throw fault(FrameFault::EndInsideHeader);
    return std::nullopt;
  }

 private:
  const std::size_t max_;
  std::size_t scanned_ = 0;
  std::optional<std::size_t> length_;
};

// The header block of a Content-Length frame whose message has `size` bytes.
std::string content_length_header(std::size_t size) {
  std::string header = "Content-Length: ";
  header.append(std::to_string(size));
  header.append(kHeaderEnd);
  return header;
}

std::optional<std::uint64_t> read_length_value(std::string_view value) {
  value = text::trim_white_space(value);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

}  // namespace

void Decoder::feed(std::string_view bytes) {
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::string Decoder::take(std::size_t size, std::size_t skip) {
  std::string out = buffer_.substr(start_, size);
  start_ += size + skip;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= kCompactAfter && start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return out;
}

std::unique_ptr<Decoder> make_decoder(Framing framing, std::size_t max_message_bytes) {
  switch (framing) {
    case Framing::NulTerminated:
      return std::make_unique<NulDecoder>(max_message_bytes);
    case Framing::ContentLength:
      return std::make_unique<ContentLengthDecoder>(max_message_bytes);
    case Framing::Lines:
      break;
  }
  return std::make_unique<LineDecoder>(max_message_bytes);
}

std::unique_ptr<Decoder> make_line_cutter(std::size_t piece_bytes) { return std::make_unique<LineCutter>(piece_bytes); }

namespace {

// The byte that ends a message in a framing that only ends its messages,
// after checking that `message` can be carried; none for one with a header.
std::optional<char> terminator_for(Framing framing, std::string_view message, std::size_t max_message_bytes) {
  if (message.size() > max_message_bytes) throw fault(FrameFault::TooLarge);
  if (framing == Framing::ContentLength) return std::nullopt;
  const char terminator = framing == Framing::Lines ? '\n' : '\0';
  if (message.find(terminator) != std::string_view::npos) throw fault(FrameFault::Unframeable);
  return terminator;
}

}  // namespace

void encode(Framing framing, std::string& out, std::string_view message, std::size_t max_message_bytes) {
  const std::optional<char> terminator = terminator_for(framing, message, max_message_bytes);
  if (!terminator) {
    out.append(content_length_header(message.size()));
    out.append(message);
    return;
  }
  out.reserve(out.size() + message.size() + 1);
  out.append(message);
  out.push_back(*terminator);
}

bool terminate_in_place(Framing framing, std::string& message, std::size_t max_message_bytes) {
  if (framing == Framing::ContentLength) return false;
  message.push_back(*terminator_for(framing, message, max_message_bytes));
  return true;
}

ContentLengthFrame::ContentLengthFrame(std::size_t expected_bytes) {
  buffer_.reserve(kHeaderRoom + expected_bytes);
  buffer_.assign(kHeaderRoom, ' ');
}

void ContentLengthFrame::clear() { buffer_.assign(kHeaderRoom, ' '); }

std::string_view ContentLengthFrame::finish(std::size_t max_message_bytes) {
  const std::size_t size = body_size();
  if (size > max_message_bytes) throw fault(FrameFault::TooLarge);
  const std::string header = content_length_header(size);
  const std::size_t start = kHeaderRoom - header.size();
  buffer_.replace(start, header.size(), header);
  return std::string_view(buffer_).substr(start);
}

std::optional<std::uint64_t> content_length_of(std::string_view header) {
  constexpr std::string_view kName = "content-length";
  while (!header.empty()) {
    const std::size_t break_at = header.find("\r\n");
    const std::string_view line = header.substr(0, break_at);
    header = break_at == std::string_view::npos ? std::string_view() : header.substr(break_at + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon != kName.size()) continue;
    if (!text::equals_ignoring_ascii_case(line.substr(0, colon), kName)) continue;
    if (const auto length = read_length_value(line.substr(colon + 1))) return length;
  }
  return std::nullopt;
}

}  // namespace qv::rpc
