// Output of task and test processes cut into lines: a line ends at a line
// feed, and a stream that prints 16 KiB without one gives a line of its
// first 16 KiB, so what waits for its end stays bounded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::size_t kMaxPendingLineBytes = 16384;

// Appends `chunk` to the stream's pending bytes and returns the complete
// lines (raw bytes, line feed included), keeping the rest pending.
std::vector<std::string> split_output_lines(std::string& pending, std::string_view chunk);

// The text of one line: UTF-8 with invalid sequences replaced by U+FFFD,
// without its trailing carriage returns and line feeds.
std::string decode_output_line(std::string_view bytes);

}  // namespace qv
