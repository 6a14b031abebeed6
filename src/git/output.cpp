#include "git/output.h"

#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {

std::string git_output_text(std::string_view bytes) { return text::utf8_lossy(bytes); }

std::string take_git_output_text(std::string&& bytes) {
  if (text::is_valid_utf8(bytes)) return std::move(bytes);
  return text::utf8_lossy(bytes);
}

std::string sanitized_git_text(const CommandOutput& output) {
  return sanitize_git_text(git_output_text(output.stderr_bytes));
}

std::size_t git_white_space_at(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    return (byte == ' ' || (byte >= '\t' && byte <= '\r')) ? 1 : 0;
  }
  std::size_t length = 0;
  char32_t c = 0;
  if ((byte & 0xE0) == 0xC0) {
    length = 2;
    c = byte & 0x1F;
  } else if ((byte & 0xF0) == 0xE0) {
    length = 3;
    c = byte & 0x0F;
  } else {
    // Every White_Space scalar outside ASCII lies below U+10000.
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return 0;
    c = (c << 6) | (next & 0x3F);
  }
  return text::is_white_space(c) ? length : 0;
}

std::string mask_url_credentials(std::string_view token) {
  const std::size_t scheme = token.find("://");
  if (scheme == std::string_view::npos) return std::string(token);
  const std::size_t after = scheme + 3;
  const std::size_t at = token.find('@', after);
  if (at == std::string_view::npos) return std::string(token);
  std::string out;
  out.reserve(after + 3 + (token.size() - at));
  out.append(token.substr(0, after));
  out.append("***");
  out.append(token.substr(at));
  return out;
}

std::string_view next_git_field(std::string_view text, std::size_t& pos) {
  while (pos < text.size()) {
    const std::size_t space = git_white_space_at(text, pos);
    if (space == 0) break;
    pos += space;
  }
  const std::size_t start = pos;
  while (pos < text.size() && git_white_space_at(text, pos) == 0) ++pos;
  return text.substr(start, pos - start);
}

std::string sanitize_git_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Everything between two fields is whitespace and is copied unchanged.
  std::size_t copied = 0;
  std::size_t pos = 0;
  for (std::string_view field = next_git_field(text, pos); !field.empty(); field = next_git_field(text, pos)) {
    const auto start = static_cast<std::size_t>(field.data() - text.data());
    out.append(text.substr(copied, start - copied));
    out.append(mask_url_credentials(field));
    copied = pos;
  }
  out.append(text.substr(copied));
  return out;
}

std::vector<std::string_view> split_git_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

}  // namespace qv
