#include "codex/turn_rules.h"

#include <algorithm>

#include "codex/path_names.h"
#include "json/decode.h"
#include "json/write.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace qv {
namespace {

struct CodexTurnId {
  std::string turn_id;
};

struct CodexTurnIdForm {
  static constexpr std::string_view name = "CodexTurnId";
  static constexpr auto fields = std::tuple{json::Field{"turnId", &CodexTurnId::turn_id}};
};

}  // namespace

bool is_codex_image_attachment(std::string_view path) {
  const auto extension = name_extension(path_last_component(path).value_or(""));
  if (!extension || !text::is_valid_utf8(*extension)) return false;
  const std::string lower = text::ascii_lower(*extension);
  return lower == "png" || lower == "jpg" || lower == "jpeg" || lower == "webp";
}

bool is_uuid_text(std::string_view text) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), hex);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    text = text.substr(9);
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !hex(text[i])) return false;
  }
  return true;
}

Json codex_turn_id_json(std::string turn_id) {
  return json::Record<CodexTurnId, CodexTurnIdForm>::encode(CodexTurnId{std::move(turn_id)});
}

std::string serialize_turn_id_result(std::string_view turn_id) {
  return json::write_compact(codex_turn_id_json(std::string(turn_id)));
}

std::uint64_t count_diff_files(std::string_view diff) {
  std::uint64_t count = 0;
  std::size_t start = 0;
  while (start < diff.size()) {
    auto end = diff.find('\n', start);
    if (end == std::string_view::npos) end = diff.size();
    std::string_view line = diff.substr(start, end - start);
    if (end < diff.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 11 && line.substr(0, 11) == "diff --git ") ++count;
    start = end + 1;
  }
  return count == 0 ? 1 : count;
}

}  // namespace qv
