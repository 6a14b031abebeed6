#include "task_runner/output_lines.h"

#include "text/utf8.h"

namespace qv {

std::vector<std::string> split_output_lines(std::string& pending, std::string_view chunk) {
  pending.append(chunk);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < pending.size()) {
    const std::size_t feed = pending.find('\n', start);
    if (feed != std::string::npos) {
      lines.emplace_back(pending, start, feed + 1 - start);
      start = feed + 1;
    } else if (pending.size() - start >= kMaxPendingLineBytes) {
      lines.emplace_back(pending, start, kMaxPendingLineBytes);
      start += kMaxPendingLineBytes;
    } else {
      break;
    }
  }
  pending.erase(0, start);
  return lines;
}

std::string decode_output_line(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
  return text::utf8_lossy(bytes);
}

}  // namespace qv
