// Output of task and test processes cut into lines: a line ends at a line
// feed, and a stream that prints 16 KiB without one gives a line of its
// first 16 KiB, so what waits for its end stays bounded.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

namespace rpc {
class Decoder;
}

inline constexpr std::size_t kMaxPendingLineBytes = 16384;

// One stream's lines, through the message channels' line reader.
class OutputLines {
 public:
  OutputLines();
  ~OutputLines();
  OutputLines(OutputLines&&) noexcept;
  OutputLines& operator=(OutputLines&&) noexcept;

  // The lines `chunk` completes (raw bytes, without the line feed and a
  // carriage return right before it); the rest waits.
  std::vector<std::string> push(std::string_view chunk);
  // At the end of the stream: what still waits, as a last line.
  std::optional<std::string> finish();
  // Bytes waiting for their line's end.
  std::size_t pending() const;

 private:
  std::unique_ptr<rpc::Decoder> decoder_;
};

// The text of one line: UTF-8 with invalid sequences replaced by U+FFFD,
// without its trailing carriage returns and line feeds.
std::string decode_output_line(std::string_view bytes);

}  // namespace qv
