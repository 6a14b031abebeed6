#include "task_runner/output_lines.h"

#include "rpc/framing.h"
#include "text/utf8.h"

namespace qv {

OutputLines::OutputLines() : decoder_(rpc::make_line_cutter(kMaxPendingLineBytes)) {}
OutputLines::~OutputLines() = default;
OutputLines::OutputLines(OutputLines&&) noexcept = default;
OutputLines& OutputLines::operator=(OutputLines&&) noexcept = default;

std::vector<std::string> OutputLines::push(std::string_view chunk) {
  decoder_->feed(chunk);
  std::vector<std::string> lines;
  while (std::optional<std::string> line = decoder_->next()) lines.push_back(std::move(*line));
  return lines;
}

std::optional<std::string> OutputLines::finish() { return decoder_->finish(); }

std::size_t OutputLines::pending() const { return decoder_->buffered(); }

std::string decode_output_line(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
  return text::utf8_lossy(bytes);
}

}  // namespace qv
