// How the messages of a byte stream are cut apart. Each framing has an
// incremental decoder, fed the bytes as they arrive in pieces of any size,
// that hands out whole messages and refuses a frame past its size limit, and
// an encoder that writes one message in that framing.
//   - NUL-terminated: each message ends with one zero byte (the DevTools pipe).
//   - Content-Length: a header block of CR LF lines ended by an empty line,
//     one of them "Content-Length: N", then exactly N bytes (language servers,
//     debug adapters).
//   - Lines: each message ends with a line feed, a carriage return before it
//     is dropped, and a last line without one still counts at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::rpc {

enum class Framing { NulTerminated, ContentLength, Lines };

enum class FrameFault {
  // A header block that reached its limit without the empty line.
  HeaderTooLong,
  HeaderNotUtf8,
  // No header line gives a readable length.
  MissingLength,
  // A message (or a declared body length) over the size limit.
  TooLarge,
  // The stream ended inside a header block.
  EndInsideHeader,
  // The stream ended inside a message or body.
  EndInsideBody,
  // A message the framing cannot carry (a NUL or a line feed inside it).
  Unframeable,
};

class FrameError : public std::runtime_error {
 public:
  FrameError(FrameFault fault, std::string message) : std::runtime_error(std::move(message)), fault_(fault) {}
  FrameFault fault() const { return fault_; }

 private:
  FrameFault fault_;
};

// The largest header block of a Content-Length frame, its empty line included.
inline constexpr std::size_t kMaxHeaderBytes = 8192;
// The largest message of the language servers and debug adapters.
inline constexpr std::size_t kDefaultMaxMessageBytes = 8 * 1024 * 1024;

class Decoder {
 public:
  virtual ~Decoder() = default;

  // Takes the next bytes of the stream.
  void feed(std::string_view bytes);
  // The next whole message, or none until more bytes are fed. Throws
  // FrameError for a frame it refuses; the stream cannot be read on after
  // that.
  virtual std::optional<std::string> next() = 0;
  // At the end of the stream, once next() has none left: a last message the
  // framing allows without its terminator, else none. Throws FrameError
  // when the stream stopped inside a frame.
  virtual std::optional<std::string> finish() = 0;
  // Bytes fed and not yet handed out.
  std::size_t buffered() const { return buffer_.size() - start_; }

 protected:
  std::string_view pending() const { return std::string_view(buffer_).substr(start_); }
  // Hands out `size` bytes from the front, then drops `skip` more.
  std::string take(std::size_t size, std::size_t skip);

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

std::unique_ptr<Decoder> make_decoder(Framing framing, std::size_t max_message_bytes = kDefaultMaxMessageBytes);
// Lines as Framing::Lines reads them, for output shown to a person, where no
// line is refused: a line still without its line feed once `piece_bytes` of
// it are waiting is handed out in pieces of that size, as they are (a
// carriage return at a piece's end kept), so what waits stays bounded.
std::unique_ptr<Decoder> make_line_cutter(std::size_t piece_bytes);

// Whole messages pulled from a source read in chunks through a buffer of its
// own (bytes past a message stay for the next call): the decoder's next
// message, else the next chunk, until the source ends.
class PullDecoder {
 public:
  PullDecoder(Framing framing, std::size_t max_message_bytes, std::size_t buffer_bytes)
      : decoder_(make_decoder(framing, max_message_bytes)), buffer_(buffer_bytes, '\0') {}

  // The next message, or none when `read` (filling the span, 0 at the end)
  // reports the end between two messages. Throws FrameError for a refused
  // frame and whatever `read` throws; not to be called again after that.
  template <class Read>
  std::optional<std::string> next(Read&& read) {
    for (;;) {
      if (std::optional<std::string> message = decoder_->next()) return message;
      const std::size_t n = read(std::span<char>(buffer_.data(), buffer_.size()));
      if (n == 0) return decoder_->finish();
      decoder_->feed(std::string_view(buffer_.data(), n));
    }
  }

 private:
  std::unique_ptr<Decoder> decoder_;
  std::string buffer_;
};

// Appends `message` in the framing to `out`. Throws FrameError (nothing
// appended) for a message over `max_message_bytes`, or one holding the
// framing's terminator.
void encode(Framing framing, std::string& out, std::string_view message,
            std::size_t max_message_bytes = kDefaultMaxMessageBytes);

// Turns `message` into its frame where it lies, for the framings that only
// end a message (lines, NUL), sparing the copy encode() makes. Throws
// FrameError as encode() does, leaving `message` as it was. False, and
// nothing changed, for a framing that puts a header before the message.
bool terminate_in_place(Framing framing, std::string& message,
                        std::size_t max_message_bytes = kDefaultMaxMessageBytes);

// A Content-Length frame built around its message in one buffer: the message
// is appended after room left for the header block, which is then put right
// before it, so a message of megabytes is not copied once more behind its
// header.
class ContentLengthFrame {
 public:
  // `expected_bytes` sizes the buffer for the message up front.
  explicit ContentLengthFrame(std::size_t expected_bytes = 0);
  // Empties the body for the next message, keeping the buffer: a writer of
  // many large messages then reuses pages already in place.
  void clear();
  // The message so far; only ever appended to.
  std::string& body() { return buffer_; }
  std::size_t body_size() const { return buffer_.size() - kHeaderRoom; }
  // Header block and message, as encode() writes them. Throws FrameError
  // for a message over `max_message_bytes`. The view lives as long as the
  // frame and its body are left unchanged.
  std::string_view finish(std::size_t max_message_bytes = kDefaultMaxMessageBytes);

 private:
  // "Content-Length: " and 20 digits, then the empty line.
  static constexpr std::size_t kHeaderRoom = 40;
  std::string buffer_;
};

// The body length a Content-Length header block gives (the block as
// received, its empty line included): the first line named
// "Content-Length" in any letter case, with no space around the name, whose
// value (white space trimmed) is digits with an optional leading "+" that
// fit in 64 bits. Lines without a colon and other fields are ignored.
std::optional<std::uint64_t> content_length_of(std::string_view header);

}  // namespace qv::rpc
